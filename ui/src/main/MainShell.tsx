import { memo, useCallback, useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { ActivityView } from "../activity/ActivityView";
import { NoticeDialog } from "../activity/NoticeDialog";
import { ArchiveController } from "../archive/ArchiveController";
import { activeAvailability, archivedFolderAt, isLowSpace, useArchiveState } from "../shared/archivePolicy";
import { ArchivedFolderView } from "../archive/ArchivedFolderView";
import { useAnalyticsScreen } from "../firm/analytics";
import type { ArchivePolicy } from "../firm/api";
import { FolderView } from "../files/FolderView";
import { formatSize } from "../shared/format";
import { ProblemsView } from "../files/ProblemsView";
import { WindowVisibleContext, useWindowVisible } from "../ipc/ipcBridge";
import { useHeldWhileHidden, useOverview, useOverviewFeed } from "../ipc/syncBridge";
import { invoke, listen } from "../ipc/transport";
import { Button, OVER_DIALOGS } from "../kit";
import type { SetupConfig } from "../shared/setupStore";
import { TextCatalog, fillTemplate } from "../text/catalog";
import type { ShellFlows } from "../shared/flows";
import type { ViewState } from "./viewState";
import { updateNow } from "../ipc/host";
import { PartBoundary } from "./PartBoundary";
import { FlowDialogs, useShellFlows } from "./ShellFlows";
import { SettingsView } from "./SettingsView";
import { useClientFolders, useClientMail, useLatest, useProblemKinds, useWaitingNotices, useWindowTitle } from "./shellData";
import { Sidebar } from "./Sidebar";
import { useToast } from "./useToast";
import { readViewState, writeViewState } from "./viewState";

export interface MainShellProps {
  config: SetupConfig;
  /** The connected firm's name, or "". */
  firm: string;
  onSessionExpired: () => void;
  onConfigChange: (config: SetupConfig) => void;
  /** The root's disconnect; rejects when it could not finish. */
  onDisconnect: () => Promise<void>;
  /** Back to the setup wizard, keeping the session. */
  onReconfigure: () => void;
}

const ignore = () => undefined;

// The views are drawn again only when what the shell hands them changes, not
// with every change of the shell's own state (a new overview, a toast).
const Activity = memo(ActivityView);
const Settings = memo(SettingsView);
const Problems = memo(ProblemsView);
const ArchivedFolder = memo(ArchivedFolderView);
const Folder = memo(FolderView);

/** Takes the folder id a folder link left, if any. */
function takeFolderLink(): Promise<string | null> {
  return invoke<unknown>("take_folder_link", {}).then((id) => (typeof id === "string" && id !== "" ? id : null));
}

/** The folder links: the first on opening and one after each "open:folder" event. */
function useFolderLinks(policy: ArchivePolicy | null, navigate: (view: ViewState) => void): void {
  const [requested, setRequested] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    const take = () =>
      void takeFolderLink().then((id) => {
        if (!gone && id !== null) setRequested(id);
      }, ignore);
    take();
    const subscription = listen<null>("open:folder", take);
    return () => {
      gone = true;
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, []);
  useEffect(() => {
    // An id that comes before the first policy waits for it; one that is not
    // among the archived folders is dropped without a word.
    if (requested === null || policy === null) return;
    const folder = (Array.isArray(policy.archived) ? policy.archived : []).find((entry) => entry.folderId === requested);
    setRequested(null);
    if (folder) navigate({ kind: "folder", path: folder.path });
  }, [requested, policy, navigate]);
}

function useUpdateReady(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let gone = false;
    const subscription = listen<null>("update:ready", () => {
      if (!gone) setReady(true);
    });
    return () => {
      gone = true;
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, []);
  return ready;
}

/** The archive controller lives as long as the shell, whether the window is shown or not. */
function useArchiveController(onSessionExpired: () => void): ArchiveController | null {
  const [controller, setController] = useState<ArchiveController | null>(null);
  useEffect(() => {
    const created = new ArchiveController(onSessionExpired);
    setController(created);
    created.start();
    return () => created.stop();
  }, [onSessionExpired]);
  return controller;
}

export function MainShell({ config, firm, onSessionExpired, onConfigChange, onDisconnect, onReconfigure }: MainShellProps) {
  const sessionExpired = useLatest(onSessionExpired);
  const [view, setView] = useState<ViewState>(() => readViewState());
  const navigate = useCallback((next: ViewState) => {
    setView(next);
    writeViewState(next);
  }, []);
  const navigatePath = useCallback((path: string) => navigate({ kind: "folder", path }), [navigate]);
  useAnalyticsScreen(view.kind);

  const visible = useWindowVisible();
  const overviewFeed = useOverviewFeed();
  const liveOverview = useOverview(overviewFeed);
  const overview = useHeldWhileHidden(liveOverview, visible);
  const archive = useArchiveController(sessionExpired);
  const { policy, space } = useArchiveState(archive);
  const [arrivals, setArrivals] = useState(0);
  useEffect(() => {
    // Arrivals are the folder view's; no other view reports them.
    if (view.kind !== "folder") setArrivals(0);
  }, [view.kind]);
  const clients = useClientFolders(visible);
  const { waiting, reload: reloadWaiting } = useWaitingNotices(visible, arrivals, sessionExpired);
  const clientMail = useClientMail(visible, sessionExpired);
  useProblemKinds(liveOverview?.problems);
  useWindowTitle(firm);
  useFolderLinks(policy, navigate);
  const updateReady = useUpdateReady();
  const [toast, showToast] = useToast();
  const flows = useShellFlows({ onSessionExpired: sessionExpired, showToast, reloadWaiting });

  const rootLabel = config.folderLabel;
  const handlers: ShellFlows = flows.handlers;

  let content;
  switch (view.kind) {
    case "recents":
      content = (
        <Activity
          visible={visible}
          clientMailEnabled={clientMail}
          onSessionExpired={sessionExpired}
          onError={showToast}
          waiting={waiting}
          sendingWorkspace={flows.sendingWorkspace}
          {...handlers}
        />
      );
      break;
    case "settings":
      content = (
        <Settings
          config={config}
          overview={overview}
          firm={firm}
          onConfigChange={onConfigChange}
          onDisconnect={onDisconnect}
          onReconfigure={onReconfigure}
          onSessionExpired={sessionExpired}
          onError={showToast}
        />
      );
      break;
    case "problems":
      content = <Problems visible={visible} onNavigate={navigatePath} />;
      break;
    case "folder": {
      const root = archivedFolderAt(policy, view.path);
      if (root && archive && !activeAvailability(policy, root)) {
        content = (
          <ArchivedFolder
            key={root.folderId}
            path={view.path}
            root={root}
            rootLabel={rootLabel}
            archive={archive}
            onNavigate={navigatePath}
            onMessage={showToast}
            onSessionExpired={sessionExpired}
          />
        );
      } else {
        content = (
          <Folder
            archive={archive}
            path={view.path}
            syncPaused={overview?.state === "paused"}
            rootLabel={rootLabel}
            visible={visible}
            clientMailEnabled={clientMail}
            onNavigate={navigatePath}
            onSessionExpired={sessionExpired}
            onMessage={showToast}
            waiting={waiting}
            sendingWorkspace={flows.sendingWorkspace}
            onArrivals={setArrivals}
            {...handlers}
          />
        );
      }
      break;
    }
  }

  return (
    <WindowVisibleContext value={visible}>
      <div className="grid h-full grid-cols-[232px_minmax(0,1fr)]">
        <PartBoundary
          part="sidebar"
          compact
          resetKeys={[clients, policy]}
          action={
            <Button variant="ghost" size="sm" onClick={() => navigate({ kind: "settings" })}>
              {TextCatalog.nav.settings}
            </Button>
          }
        >
          <Sidebar
            view={view}
            onNavigate={navigate}
            overview={overview}
            clients={clients}
            policy={policy}
            overviewFeed={overviewFeed}
          />
        </PartBoundary>
        <main className="relative flex min-h-0 min-w-0 flex-col bg-surface">
          {updateReady ? (
            <div className="flex shrink-0 items-center gap-3 border-b border-line bg-tone-info-bg px-5 py-2 text-[12px] text-tone-info">
              {/* Blocks, not spans, for text laid out as flex items: WebKitGTK leaves such a span's
                  text out of the accessibility tree. */}
              <div className="min-w-0 flex-1">
                <span className="font-semibold">{TextCatalog.update.ready}</span>. {TextCatalog.update.readyHint}
              </div>
              <Button variant="secondary" size="sm" onClick={() => void updateNow().catch(ignore)}>
                {TextCatalog.update.restart}
              </Button>
            </div>
          ) : null}
          {space && isLowSpace(space) ? (
            <div className="shrink-0 border-b border-line bg-tone-warning-bg px-5 py-2 text-[12px] text-tone-warning">
              {fillTemplate(TextCatalog.archive.lowSpace, { free: formatSize(space.free) })}
            </div>
          ) : null}
          <div className="min-h-0 flex-1 overflow-hidden">
            <PartBoundary part={`view ${view.kind}`} resetKeys={[view]}>
              {content}
            </PartBoundary>
          </div>
          {toast !== null
            ? // Drawn into the body, over any dialog and outside the shell a
              // dialog makes inert, so that a flow's message is heard while
              // its dialog is still open. Centred on the main area, right of
              // the sidebar's column.
              createPortal(
                <div
                  {...{ [OVER_DIALOGS]: "" }}
                  className="pointer-events-none fixed right-0 bottom-4 left-[232px] z-[60] flex justify-center"
                >
                  <div
                    role="alert"
                    className="pointer-events-auto max-w-[80%] rounded-lg bg-raised px-4 py-2 text-[13px] text-ink shadow-overlay"
                  >
                    {toast}
                  </div>
                </div>,
                document.body,
              )
            : null}
        </main>
        <FlowDialogs flows={flows} rootLabel={rootLabel} />
        <NoticeDialog
          target={flows.noticeTarget}
          onClose={flows.closeNotice}
          onDone={flows.noticeDone}
          onSessionExpired={sessionExpired}
        />
      </div>
    </WindowVisibleContext>
  );
}
