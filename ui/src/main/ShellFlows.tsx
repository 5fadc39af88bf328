// The flows the main screen runs for its views: delete, move, send a pending
// notice now, hold it, take a file out of it, and notify a client.
import { useCallback, useMemo, useRef, useState } from "react";
import { trackEvent } from "../firm/analytics";
import {
  announceMoves,
  excludeFromPendingNotice,
  pausePendingNotice,
  sendPendingNow,
  type PendingNotice,
  type SendNowResult,
} from "../firm/api";
import { markFilesWhileSending } from "../shared/fileStatus";
import { deleteSyncedFiles, executeMoves, planMoves } from "../ipc/syncBridge";
import { ConfirmDialog } from "../kit";
import { TextCatalog, fillTemplate, notSentText, pluralText } from "../text/catalog";
import { isSessionExpired } from "../firm/client";
import type { Completion, NotifyTarget, ShellFlows } from "../shared/flows";
import { MoveDialog } from "../files/MoveDialog";
import { useAlive } from "./useAlive";

const noop: Completion = () => undefined;

/** The toast for a send-now answer; null for an answer outside the four results. */
export function sendNowText(answer: SendNowResult | null | undefined): string | null {
  switch (answer?.result) {
    case "sent":
      return TextCatalog.notify.sendNowSent;
    case "failed":
      return TextCatalog.notify.sendNowFailed;
    case "nothing":
      return TextCatalog.notify.sendNowNothing;
    case "notSent":
      return notSentText(typeof answer.reason === "string" ? answer.reason : "");
    default:
      return null;
  }
}

/** The folder a move dialog opens at: that of the first file. */
export function startFolder(paths: readonly string[]): string {
  const first = paths[0] ?? "/";
  const parent = first.slice(0, first.lastIndexOf("/"));
  return parent === "" ? "/" : parent;
}

/** The delete confirmation's title: the file's own name for one, a count for several. */
export function deleteTitle(paths: readonly string[]): string {
  if (paths.length === 1) {
    const path = paths[0];
    return fillTemplate(TextCatalog.delete.titleOne, { name: path.slice(path.lastIndexOf("/") + 1) });
  }
  return fillTemplate(TextCatalog.delete.titleMany, { n: paths.length });
}

export interface ShellFlowDeps {
  onSessionExpired: () => void;
  showToast: (text: string | null) => void;
  reloadWaiting: () => void;
}

export function useShellFlows({ onSessionExpired, showToast, reloadWaiting }: ShellFlowDeps) {
  const alive = useAlive();
  // One slot for the completion of the flow last started; its dialogs are modal.
  const completion = useRef<Completion>(noop);
  const complete = () => {
    if (alive.current) completion.current();
  };
  const toast = (text: string | null) => {
    if (alive.current) showToast(text);
  };

  const [noticeTarget, setNoticeTarget] = useState<NotifyTarget | null>(null);
  const [deletePaths, setDeletePaths] = useState<string[] | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [movePaths, setMovePaths] = useState<string[] | null>(null);
  const [moving, setMoving] = useState(false);
  const [sendNowBatch, setSendNowBatch] = useState<PendingNotice | null>(null);
  const [sending, setSending] = useState(false);
  const [sendingWorkspace, setSendingWorkspace] = useState<string | null>(null);

  const handlers: ShellFlows = useMemo(
    () => ({
      onNotify: (target, done) => {
        completion.current = done;
        setNoticeTarget(target);
      },
      onDelete: (request, done) => {
        if (request.paths.length === 0) return;
        completion.current = done;
        setDeletePaths([...request.paths]);
      },
      onMove: (request, done) => {
        if (request.paths.length === 0) return;
        completion.current = done;
        setMovePaths([...request.paths]);
      },
      onSendNow: (notice, done) => {
        completion.current = done;
        setSendNowBatch(notice);
      },
      onPause: (notice) => {
        pausePendingNotice(notice.workspaceId).then(
          () => reloadWaiting(),
          (error: unknown) => {
            if (isSessionExpired(error)) return onSessionExpired();
            toast(TextCatalog.waiting.pauseFailed);
            reloadWaiting();
          },
        );
      },
      onExclude: (notice, fileId) => {
        excludeFromPendingNotice(notice.workspaceId, [fileId]).then(
          () => {
            toast(TextCatalog.waiting.excluded);
            reloadWaiting();
          },
          (error: unknown) => {
            if (isSessionExpired(error)) return onSessionExpired();
            toast(TextCatalog.waiting.excludeFailed);
            reloadWaiting();
          },
        );
      },
    }),
    // `toast` reads the alive ref; the rest are stable callbacks of the shell.
    [onSessionExpired, reloadWaiting, showToast],
  );

  const confirmDelete = async () => {
    if (deletePaths === null) return;
    setDeleting(true);
    try {
      const count = await deleteSyncedFiles(deletePaths);
      toast(pluralText(count, TextCatalog.delete.doneOne, TextCatalog.delete.doneMany));
    } catch (error) {
      toast(String(error));
    }
    if (!alive.current) return;
    setDeleting(false);
    setDeletePaths(null);
    complete();
  };

  const runMove = async (into: string) => {
    if (movePaths === null) return;
    setMoving(true);
    try {
      const plan = await planMoves(movePaths, into);
      if (plan.length === 0) {
        toast(TextCatalog.move.sameFolder);
      } else {
        // The server learns of the moves before they are carried out; when it
        // cannot, nothing moves (its failure may be the host's own text, which
        // must not read as a back-end refusal).
        const announced = await announceMoves(plan).then(
          () => true,
          (error: unknown) => {
            if (isSessionExpired(error)) throw error;
            return false;
          },
        );
        if (!announced) {
          toast(TextCatalog.move.failed);
          return;
        }
        const count = await executeMoves(plan);
        toast(pluralText(count, TextCatalog.move.doneOne, TextCatalog.move.doneMany));
      }
      if (alive.current) {
        setMovePaths(null);
        complete();
      }
    } catch (error) {
      if (isSessionExpired(error)) onSessionExpired();
      else if (typeof error === "string") toast(error);
      else toast(TextCatalog.move.failed);
    } finally {
      if (alive.current) setMoving(false);
    }
  };

  const confirmSendNow = async () => {
    const batch = sendNowBatch;
    if (batch === null) return;
    setSending(true);
    setSendingWorkspace(batch.workspaceId);
    const fileIds = batch.files.map((file) => file.fileId);
    const release = markFilesWhileSending(fileIds);
    try {
      const answer = await sendPendingNow(batch.workspaceId);
      if (answer?.result === "sent") trackEvent("files_notified", { count: batch.files.length });
      toast(sendNowText(answer));
    } catch (error) {
      if (isSessionExpired(error)) onSessionExpired();
      else toast(TextCatalog.notify.sendNowFailed);
    }
    release();
    if (alive.current) {
      setSendingWorkspace(null);
      setSending(false);
      setSendNowBatch(null);
      complete();
      reloadWaiting();
    }
  };

  return {
    handlers,
    sendingWorkspace,
    noticeTarget,
    closeNotice: useCallback(() => setNoticeTarget(null), []),
    noticeDone: (text: string) => {
      setNoticeTarget(null);
      toast(text);
      complete();
    },
    deletePaths,
    deleting,
    confirmDelete,
    closeDelete: () => {
      if (!deleting) setDeletePaths(null);
    },
    movePaths,
    moving,
    runMove,
    closeMove: () => {
      if (!moving) setMovePaths(null);
    },
    sendNowBatch,
    sending,
    confirmSendNow,
    closeSendNow: () => {
      if (!sending) setSendNowBatch(null);
    },
  };
}

export type ShellFlowState = ReturnType<typeof useShellFlows>;

export function FlowDialogs({ flows, rootLabel }: { flows: ShellFlowState; rootLabel: string }) {
  const batch = flows.sendNowBatch;
  return (
    <>
      <ConfirmDialog
        open={flows.deletePaths !== null}
        onClose={flows.closeDelete}
        onConfirm={() => void flows.confirmDelete()}
        title={flows.deletePaths ? deleteTitle(flows.deletePaths) : ""}
        description={TextCatalog.delete.body}
        confirmLabel={TextCatalog.delete.confirm}
        loading={flows.deleting}
      />
      <ConfirmDialog
        open={batch !== null}
        variant="primary"
        onClose={flows.closeSendNow}
        onConfirm={() => void flows.confirmSendNow()}
        title={TextCatalog.notify.sendNowTitle}
        description={
          batch ? pluralText(batch.files.length, TextCatalog.notify.sendNowBodyOne, TextCatalog.notify.sendNowBodyMany) : ""
        }
        confirmLabel={TextCatalog.file.sendNow}
        loading={flows.sending}
      />
      <MoveDialog
        paths={flows.movePaths}
        startAt={flows.movePaths ? startFolder(flows.movePaths) : "/"}
        rootLabel={rootLabel}
        busy={flows.moving}
        onMove={(into) => void flows.runMove(into)}
        onClose={flows.closeMove}
      />
    </>
  );
}
