// The dialog that sends a client an e-mail about one file: it first asks the
// firm server who would receive it, lists them, and sends only on the user's
// confirmation. The outcome goes back to the main screen as one text.
import { useEffect, useRef, useState } from "react";
import { setUiBusy } from "../ipc/ipcBridge";
import { Button, Modal, Spinner } from "../kit";
import { fillTemplate, pluralText, TextCatalog } from "../text/catalog";
import { ApiError, SessionExpiredError } from "../firm/client";
import { previewNotice, sendNotice, type NotifyPreview } from "../firm/api";
import { trackEvent } from "../firm/analytics";
import type { NotifyTarget } from "../shared/flows";

export interface NoticeDialogProps {
  /** The file to notify about; the dialog is open exactly while one is given. */
  target: NotifyTarget | null;
  /** The user cancelled. */
  onClose: () => void;
  /** A send attempt ended (success or failure) with this text to show. */
  onDone: (text: string) => void;
  onSessionExpired: () => void;
}

/** The text for a failed preview or send, chosen by the server's error code alone. */
export function notifyErrorText(error: unknown): string {
  if (error instanceof ApiError) {
    switch (error.code) {
      case "NO_RECIPIENTS":
        return TextCatalog.notify.noRecipients;
      case "NOTIFY_IN_PROGRESS":
        return TextCatalog.notify.inProgress;
      case "FILE_NOT_ELIGIBLE":
        return TextCatalog.notify.notEligible;
    }
  }
  // The request may still have been carried out: the text asks the user to check.
  return TextCatalog.notify.failed;
}

export function NoticeDialog({ target, onClose, onDone, onSessionExpired }: NoticeDialogProps) {
  // The answer is kept with the file it was asked for, so that a list never
  // shows under another file's name, not even for the one drawing before the
  // new request starts.
  const [answer, setAnswer] = useState<{ key: string; preview: NotifyPreview | null; errorText: string } | null>(null);
  const [sending, setSending] = useState(false);
  // Read at answer time: a preview belongs to the request that is current
  // when it arrives, and a send runs at most once at a time.
  const previewRequest = useRef(0);
  const sendingNow = useRef(false);
  const latest = useRef({ onDone, onSessionExpired });
  latest.current = { onDone, onSessionExpired };

  const workspaceId = target?.workspaceId;
  const fileId = target?.fileId;
  const open = target !== null;
  const key = open ? JSON.stringify([workspaceId, fileId]) : "";
  const current = answer !== null && answer.key === key ? answer : null;
  const preview = current?.preview ?? null;
  const errorText = current?.errorText ?? "";

  useEffect(() => {
    const request = ++previewRequest.current;
    setAnswer(null);
    if (!open || workspaceId === undefined || fileId === undefined) return;
    const asked = JSON.stringify([workspaceId, fileId]);
    previewNotice(workspaceId, [fileId]).then(
      (received) => {
        if (previewRequest.current === request) setAnswer({ key: asked, preview: received, errorText: "" });
      },
      (error: unknown) => {
        if (previewRequest.current !== request) return;
        if (error instanceof SessionExpiredError) {
          latest.current.onSessionExpired();
          return;
        }
        setAnswer({ key: asked, preview: null, errorText: notifyErrorText(error) });
      },
    );
    return () => {
      // Closed, or given another file: an answer still on its way is not ours.
      previewRequest.current++;
    };
  }, [open, workspaceId, fileId]);

  const send = async () => {
    if (!target || sendingNow.current) return;
    sendingNow.current = true;
    setSending(true);
    void setUiBusy(true);
    try {
      const result = await sendNotice(target.workspaceId, [target.fileId]);
      trackEvent("files_notified", { count: result.files });
      const count = Array.isArray(result.recipients) ? result.recipients.length : 0;
      latest.current.onDone(pluralText(count, TextCatalog.notify.sentOne, TextCatalog.notify.sentMany));
    } catch (error) {
      if (error instanceof SessionExpiredError) latest.current.onSessionExpired();
      else latest.current.onDone(notifyErrorText(error));
    } finally {
      sendingNow.current = false;
      setSending(false);
      void setUiBusy(false);
    }
  };

  const recipients = preview?.recipients ?? [];
  const ready = preview !== null && recipients.length > 0 && errorText === "";
  const alert = errorText !== "" ? errorText : preview !== null && recipients.length === 0 ? TextCatalog.notify.noRecipients : "";

  return (
    <Modal
      open={open}
      onClose={onClose}
      dismissDisabled={sending}
      title={TextCatalog.notify.title}
      footer={
        <>
          <Button variant="secondary" disabled={sending} onClick={onClose}>
            {TextCatalog.common.cancel}
          </Button>
          <Button variant="primary" loading={sending} disabled={!ready} onClick={() => void send()}>
            {TextCatalog.notify.send}
          </Button>
        </>
      }
    >
      {target ? (
        <p className="text-[13px] leading-relaxed text-body">
          {fillTemplate(TextCatalog.notify.body, { name: target.fileName })}
        </p>
      ) : null}
      {preview === null && errorText === "" ? (
        <p className="mt-3 flex items-center gap-2 text-[13px] text-muted" data-part="loading">
          <Spinner />
          {TextCatalog.notify.loading}
        </p>
      ) : null}
      {recipients.length > 0 ? (
        <ul className="mt-3 divide-y divide-line overflow-hidden rounded-lg border border-line" data-part="recipients">
          {recipients.map((recipient) => (
            <li key={recipient.email} className="px-3 py-2">
              <div className="truncate text-[13px] text-ink">{recipient.name}</div>
              <div className="truncate text-[12px] text-muted">{recipient.email}</div>
            </li>
          ))}
        </ul>
      ) : null}
      {alert !== "" ? (
        <p role="alert" className="mt-3 text-[13px] leading-relaxed text-tone-danger">
          {alert}
        </p>
      ) : null}
    </Modal>
  );
}

/** The same dialog under the name the main screen's notify flow knows it by. */
export const NotifyDialog = NoticeDialog;
export type NotifyDialogProps = NoticeDialogProps;
