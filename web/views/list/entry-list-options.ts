// The list options the Notes and Smart Paste views share: a titled list whose
// title row holds the search and an Add button, and whose entries the user
// reorders by drag under the account lease taken when the drop lands.
import { translate, withTechnicalDetail } from "../../i18n/index";
import { toErrorMessage } from "../../shell/diagnostics/error-message";
import { selectedIdsFor, uiStateStore, type ListScope } from "../../stores/ui-state";
import type { RenderListOptions } from "./list-render";

export interface EntryListSpec {
  /** Translation keys of the title, of what the list holds as the navigation names it, and of the Add button. */
  texts: { title: string; context: string; add: string };
  icons: { search: string; add: string };
  add: { action: string; className: string };
}

/** The options every render of the list carries, whether it loads, searches or lists. */
export function entryListOptions<T extends { id: string }>(container: HTMLElement, renderItem: (item: T) => HTMLElement, spec: EntryListSpec) {
  return {
    container,
    renderItem,
    getItemKey: (item: T) => item.id,
    title: translate(spec.texts.title),
    listClassName: "entries-list",
    titleClassName: "list-title-heading",
    context: translate(spec.texts.context).toLowerCase(),
    titleActions: [
      { type: "search" as const, label: translate("search.placeholder"), icon: spec.icons.search, ariaLabel: translate("search.ariaLabel") },
      {
        type: "button" as const,
        label: translate(spec.texts.add),
        icon: spec.icons.add,
        onClick: spec.add.action,
        className: spec.add.className,
      },
    ],
  } satisfies RenderListOptions<T>;
}

/** Where a reorder's lease and its failure's message come from: the view's services. */
interface ReorderHost {
  captureAccountLease(): { readonly userId: string | null; readonly isCurrent: boolean };
  showError(title: string, message: string): Promise<void>;
}

interface ReorderHandlers {
  /** Stores the new order of the entries' keys for the account. */
  reorder(orderedKeys: string[], userId: string | null): void;
  /** Draws the list again from the stores. */
  rerender(): void;
}

/** The whole list's entries, draggable when there are any; a drag takes the selection along. */
export function sortableEntries<T>(items: readonly T[], scope: ListScope, host: ReorderHost, handlers: ReorderHandlers) {
  return {
    items,
    sortable: items.length > 0,
    onReorder: (orderedKeys: string[]) => {
      const lease = host.captureAccountLease();
      if (!lease.isCurrent) return;
      handlers.reorder(orderedKeys, lease.userId);
    },
    onReorderFailed: (error: unknown) => {
      // Whatever the store holds now, the list shows it.
      handlers.rerender();
      void host
        .showError(
          translate("failures.reorderFailedTitle"),
          withTechnicalDetail(translate("failures.reorderFailedMessage"), toErrorMessage(error)),
        )
        .catch(() => undefined);
    },
    getSelectedIdsForDrag: () => selectedIdsFor(scope),
    onUnselectedDrag: () => uiStateStore.getState().clearListSelection(),
  } satisfies Partial<RenderListOptions<T>>;
}
