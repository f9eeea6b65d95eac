// Host events turned into capability events. Clipboard changes are read one at
// a time and acknowledged only when the page read what the host announced.
import type { CommandBridge } from "./command-bridge";
import {
  acceptDeepLink,
  CLIPBOARD_READ_TIMEOUT_MESSAGE,
  CLIPBOARD_READ_TIMEOUT_MS,
  DEFAULT_PASTE_ERROR_MESSAGE,
  isClipboardReadTimeout,
  parseClipboardSourceEvent,
  shouldAcknowledgeClipboardSourceDelivery,
  errorText,
  withTimeout,
  type ClipboardReadResult,
  type DesktopAdapterLoaders,
} from "./desktop-adapter-inputs";
import type { HostEvent } from "../host/host-contract";
import { hostEventFailure } from "../host/host-error";
import type { UnlistenFn } from "../host-bindings";
import { LANGUAGE_CHANGED_EVENT, listenPageEvent } from "../page/page-events";

const LANGUAGES: readonly string[] = ["en", "es", "pt"];

interface ClipboardDeliveryItem {
  generation: number;
  eventId: number;
  fingerprint: string;
  /** A verified read that finished after its deadline, reused for the host's repeat. */
  lateRead?: ClipboardReadResult;
}

interface LateRead {
  eventId: number;
  fingerprint: string;
  generation: number;
  result: ClipboardReadResult;
}

export type EventBody = HostEvent extends infer E ? (E extends HostEvent ? Omit<E, "sequence"> : never) : never;

export class DesktopIntake {
  generation = 0;
  inFlight: ClipboardDeliveryItem | null = null;
  pending: ClipboardDeliveryItem | null = null;
  disposed = false;
  readonly #unlisten: UnlistenFn[] = [];
  readonly #timers: ReturnType<typeof setTimeout>[] = [];
  #late: LateRead | null = null;
  #removeLanguageListener: (() => void) | null = null;

  constructor(
    private readonly bridge: CommandBridge,
    private readonly options: DesktopAdapterLoaders,
    private readonly send: (event: EventBody) => void,
  ) {}

  #emit(event: EventBody): void {
    if (!this.disposed) this.send(event);
  }

  async register(): Promise<void> {
    const { bridge } = this;
    try {
      const add = async (pending: Promise<UnlistenFn>) => {
        this.#unlisten.push(await pending);
      };
      await add(bridge.listen("clipboard-changed", (payload) => this.onClipboardChanged(payload)));
      await add(bridge.listen("permission-error", () => this.#emit({ type: "source.permission-error" })));
      await add(bridge.listen("paste-error", (payload) => this.onPasteError(payload)));
      await add(bridge.listen("capture-selection-as-note", (payload) => this.onSelectionCaptured(payload)));
      await add(
        bridge.listen("selection-capture-error", (payload) => {
          const failure = hostEventFailure(payload);
          if (failure !== undefined && failure.message.trim() !== "") this.#emit({ type: "source.selection-capture-error", ...failure });
        }),
      );
      await add(bridge.getCurrentWindow().onFocusChanged((focused) => this.#emit({ type: "window.focus-changed", focused })));
      await add(bridge.getCurrentWebviewWindow().listen("deep-link", (payload) => this.onDeepLink(payload)));
      await add(
        bridge.onDeepLinkOpen((urls) => {
          for (const url of urls) this.onDeepLink(url);
        }),
      );
      this.#listenForLanguage();
      this.#timers.push(
        setTimeout(() => {
          if (this.disposed) return;
          bridge
            .getCurrentWindow()
            .isFocused()
            .then((focused) => this.#emit({ type: "window.focus-changed", focused }))
            .catch(() => undefined);
        }, 0),
      );
    } catch (error) {
      this.teardown();
      throw error;
    }
  }

  #listenForLanguage(): void {
    const onLanguage = (changed: { language: string } | undefined) => {
      // The tray knows only the languages the host ships.
      if (this.disposed || changed === undefined || !LANGUAGES.includes(changed.language)) return;
      void this.bridge.invokeUpdateTrayLanguage(changed.language).catch(() => undefined);
    };
    this.#removeLanguageListener = listenPageEvent(LANGUAGE_CHANGED_EVENT, onLanguage, this.options.eventTarget);
  }

  onPasteError(payload: unknown): void {
    const failure = hostEventFailure(payload);
    const message = failure?.message.trim() ?? "";
    const kind = failure?.kind === undefined ? {} : { kind: failure.kind };
    this.#emit({ type: "output.paste-error", message: message === "" ? DEFAULT_PASTE_ERROR_MESSAGE : message, ...kind });
  }

  onSelectionCaptured(payload: unknown): void {
    if (this.disposed || typeof payload !== "string" || payload.trim() === "") {
      this.bridge.acknowledgeSelectionCapture(false).catch((error: unknown) => {
        console.error(`[DESKTOP_HOST] Invalid selection capture result reporting failed: ${errorText(error)}`);
      });
      return;
    }
    // The capture rewrote the clipboard: a read already running is stale.
    this.generation += 1;
    this.#emit({
      type: "source.selection-captured",
      snapshot: { contentType: "text", content: payload, metadata: { origin: "selection" } },
    });
  }

  onDeepLink(payload: unknown): void {
    if (this.disposed) return;
    const url = acceptDeepLink(payload);
    if (url !== null) this.#emit({ type: "deep-link.received", url });
  }

  onClipboardChanged(payload: unknown): void {
    const event = parseClipboardSourceEvent(payload);
    if (event === null) return;
    if (event.eventId === this.inFlight?.eventId || event.eventId === this.pending?.eventId) return;

    const late = this.#late;
    this.#late = null;
    const reusable =
      late !== null && late.generation === this.generation && late.eventId === event.eventId && late.fingerprint === event.fingerprint;

    this.generation += 1;
    const item: ClipboardDeliveryItem = { generation: this.generation, ...event };
    if (reusable) item.lateRead = late.result;
    if (this.inFlight !== null) {
      this.pending = item;
      return;
    }
    this.inFlight = item;
    void this.#deliver(item);
  }

  async #deliver(item: ClipboardDeliveryItem): Promise<void> {
    if (!this.disposed) {
      const read = item.lateRead !== undefined ? Promise.resolve(item.lateRead) : this.#startRead();
      try {
        const result = await withTimeout(read, CLIPBOARD_READ_TIMEOUT_MS, CLIPBOARD_READ_TIMEOUT_MESSAGE);
        if (this.#isDeliverable(item, result)) {
          this.#emit({ type: "source.changed", snapshot: result.snapshot });
          void this.bridge.acknowledgeClipboardChange(item.eventId, result.fingerprint).catch(() => undefined);
        }
      } catch (error) {
        if (isClipboardReadTimeout(error)) {
          // Keep the slot until the slow read settles, so reads never overlap.
          const settled = await read.catch(() => null);
          this.#rememberLateRead(item, settled);
        }
      }
    }
    this.#finish();
  }

  #startRead(): Promise<ClipboardReadResult> {
    try {
      return this.options.readClipboardSnapshot();
    } catch (error) {
      return Promise.reject(error);
    }
  }

  #isDeliverable(item: ClipboardDeliveryItem, result: ClipboardReadResult): boolean {
    return shouldAcknowledgeClipboardSourceDelivery(
      result.complete,
      item.generation,
      this.generation,
      this.disposed,
      item.fingerprint,
      result.fingerprint,
    );
  }

  // A read that missed its deadline but proved the announced content is kept,
  // so the host's next repeat of the same change is delivered without reading
  // (and re-encoding) a large image again on every poll.
  #rememberLateRead(item: ClipboardDeliveryItem, result: ClipboardReadResult | null): void {
    if (result === null || !this.#isDeliverable(item, result)) return;
    this.#late = { eventId: item.eventId, fingerprint: item.fingerprint, generation: this.generation, result };
  }

  #finish(): void {
    this.inFlight = null;
    if (this.disposed) {
      this.pending = null;
      return;
    }
    const next = this.pending;
    this.pending = null;
    if (next !== null) {
      this.inFlight = next;
      void this.#deliver(next);
    }
  }

  teardown(): void {
    this.generation += 1;
    this.pending = null;
    this.#late = null;
    this.#removeLanguageListener?.();
    this.#removeLanguageListener = null;
    for (const timer of this.#timers.splice(0)) clearTimeout(timer);
    for (const unlisten of this.#unlisten.splice(0)) {
      try {
        unlisten();
      } catch {
        // Teardown goes on for the other sources.
      }
    }
  }
}
