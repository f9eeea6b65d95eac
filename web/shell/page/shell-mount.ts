// Mounting the static shell into its root, once, and taking it down again
// together with the host it was mounted with.
import { h, render, type VNode } from "preact";
import {
  errorResult,
  okResult,
  type HostEventListener,
  type HostFactory,
  type HostPresentationProfile,
  type HostRequest,
  type HostRequestOptions,
  type HostResult,
} from "../host/host-contract";
import { connectHost, type QuilloryHost } from "../host/host-connection";

// A mounted shell answers as the host it was mounted with.
export type MountedShell = QuilloryHost;

/** The skeleton the page is mounted with, given by the composition root. */
export interface ShellMarkup {
  readonly Shell: (props: { profile: HostPresentationProfile }) => VNode<any>;
  /** Rendered into the content of every <template> of the skeleton. */
  readonly TemplateContent: () => VNode<any>;
}

const SHARED_SHELL_ATTRIBUTE = "data-quillory-shared-shell";
const WINDOW_CONTROLS_HIDDEN_CLASS = "window-controls-hidden";

const mountedRoots = new WeakMap<Element, { templates: DocumentFragment[] }>();

const alreadyMounted = () => errorResult("conflict", "Quillory is already mounted in this root.");

function clearShellMarks(root: HTMLElement): void {
  root.removeAttribute(SHARED_SHELL_ATTRIBUTE);
  document.body.classList.remove(WINDOW_CONTROLS_HIDDEN_CLASS);
}

function unmount(root: HTMLElement, templates: readonly DocumentFragment[]): void {
  for (const content of templates) render(null, content);
  render(null, root);
}

async function disposeQuietly(host: QuilloryHost): Promise<void> {
  try {
    await host.dispose();
  } catch {
    // The mount already failed; a disposal error adds nothing to it.
  }
}

export async function mountShell(root: HTMLElement, host: QuilloryHost, markup: ShellMarkup): Promise<HostResult<MountedShell>> {
  if (mountedRoots.has(root)) {
    await disposeQuietly(host);
    return alreadyMounted();
  }
  const profile = host.profile;
  document.body.classList.toggle(WINDOW_CONTROLS_HIDDEN_CLASS, profile.windowControls === "hidden-reserve-space");
  root.setAttribute(SHARED_SHELL_ATTRIBUTE, "true");

  const templates: DocumentFragment[] = [];
  try {
    render(h(markup.Shell, { profile }), root);
    // Children rendered into a <template> element would not be its content.
    for (const template of root.querySelectorAll("template")) {
      render(h(markup.TemplateContent, null), template.content);
      templates.push(template.content);
    }
  } catch (error) {
    try {
      unmount(root, templates);
    } catch {
      root.replaceChildren();
    }
    await disposeQuietly(host);
    clearShellMarks(root);
    return errorResult("internal", `Quillory shell render failed: ${error instanceof Error ? error.message : String(error)}`, false);
  }
  mountedRoots.set(root, { templates });

  let state: "mounted" | "disposing" | "disposed" = "mounted";
  let disposal: Promise<HostResult<undefined>> | null = null;

  const runDisposal = async (): Promise<HostResult<undefined>> => {
    const result = await host.dispose();
    if (!result.ok) {
      state = "mounted";
      return result;
    }
    unmount(root, templates);
    mountedRoots.delete(root);
    clearShellMarks(root);
    state = "disposed";
    return result;
  };

  const dispose = (): Promise<HostResult<undefined>> => {
    if (state === "disposed") return Promise.resolve(errorResult("disposed", "Quillory is already unmounted."));
    if (disposal !== null) return disposal;
    state = "disposing";
    const running = runDisposal().finally(() => {
      disposal = null;
    });
    disposal = running;
    return running;
  };

  return okResult(
    Object.freeze({
      profile,
      request: (request: HostRequest, options?: HostRequestOptions) => host.request(request, options),
      dispose,
    }),
  );
}

export async function mountWithHostFactory(options: {
  root: HTMLElement;
  hostFactory: HostFactory;
  markup: ShellMarkup;
  onHostEvent?: HostEventListener;
}): Promise<HostResult<MountedShell>> {
  if (mountedRoots.has(options.root)) return alreadyMounted();
  const connected = await connectHost(options.hostFactory, options.onHostEvent === undefined ? {} : { onEvent: options.onHostEvent });
  if (!connected.ok) return connected;
  return mountShell(options.root, connected.value, options.markup);
}
