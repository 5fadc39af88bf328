// Files dragged from the desktop onto the window: whether some are over it
// now, and, on a drop, their copy into the folder shown.
import { useEffect, useRef, useState } from "react";
import { importFiles } from "../ipc/syncBridge";
import { listen } from "../ipc/transport";
import { fillTemplate, pluralText, TextCatalog } from "../text/catalog";

export interface DropImportHandlers {
  /** Shows a text as the main screen's toast. */
  onMessage(text: string): void;
  /** The copy failed; its reason is the back end's. */
  onFailure(error: unknown): void;
  /** Files were copied: the folder is listed again. */
  onImported(): void;
}

/**
 * Follows the window's drag events while the view shows `path` (titled
 * `title`); a drop with paths copies them there. Gives whether files are
 * being dragged over the window.
 */
export function useDropImport(path: string, title: string, handlers: DropImportHandlers): boolean {
  const [dragging, setDragging] = useState(false);
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    let gone = false;
    const subscriptions = [
      listen("drag:enter", () => !gone && setDragging(true)),
      listen("drag:over", () => !gone && setDragging(true)),
      listen("drag:leave", () => !gone && setDragging(false)),
      listen<{ paths?: unknown }>("drag:drop", (payload) => {
        if (gone) return;
        setDragging(false);
        const sources = Array.isArray(payload?.paths)
          ? payload.paths.filter((item): item is string => typeof item === "string")
          : [];
        if (sources.length === 0) return;
        importFiles(path, sources).then(
          (created) => {
            latest.current.onMessage(
              fillTemplate(pluralText(created.length, TextCatalog.folder.copiedOne, TextCatalog.folder.copiedMany), {
                name: title,
              }),
            );
            latest.current.onImported();
          },
          (error: unknown) => latest.current.onFailure(error),
        );
      }),
    ];
    return () => {
      gone = true;
      for (const subscription of subscriptions) subscription.then((unlisten) => unlisten(), () => undefined);
    };
  }, [path, title]);

  return dragging;
}
