import { ChevronRight } from "lucide-react";
import { useEffect, useState } from "react";
import { ViewHeader } from "../shared/ViewHeader";
import { stRemoveFolder } from "../ipc/ipcBridge";
import { openSyncFolder, syncTogglePause } from "../ipc/syncBridge";
import { failureText } from "../ipc/transport";
import type { Overview } from "../ipc/types";
import { Button, ConfirmDialog, Switch } from "../kit";
import { clearSetupConfig, type SetupConfig } from "../shared/setupStore";
import { TextCatalog, fillTemplate } from "../text/catalog";
import { AdvancedSettings } from "./AdvancedSettings";
import { DeviceNameRow } from "./DeviceNameRow";
import {
  appVersion,
  disableLaunchAtLogin,
  enableLaunchAtLogin,
  exitApplication,
  isLaunchAtLoginEnabled,
  updateNow,
} from "../ipc/host";
import { logUnshown } from "./failure";
import { SettingsRow, SettingsSection } from "./settingsParts";
import { useAlive } from "./useAlive";

export interface SettingsViewProps {
  config: SetupConfig;
  overview: Overview | null;
  /** The connected firm's name, or "". */
  firm: string;
  onConfigChange: (config: SetupConfig) => void;
  onDisconnect: () => Promise<void>;
  onReconfigure: () => void;
  onSessionExpired: () => void;
  /** Shows a text as the main screen's toast. */
  onError: (text: string) => void;
}

type Confirmation = "none" | "disconnect" | "reconfigure" | "quit";

const S = TextCatalog.settings;

export function SettingsView({
  config,
  overview,
  firm,
  onConfigChange,
  onDisconnect,
  onReconfigure,
  onSessionExpired,
  onError,
}: SettingsViewProps) {
  const alive = useAlive();
  const [launchAtLogin, setLaunchAtLogin] = useState<boolean | null>(null);
  const [version, setVersion] = useState("");
  const [updateNote, setUpdateNote] = useState("");
  const [checking, setChecking] = useState(false);
  const [toggling, setToggling] = useState(false);
  const [confirmation, setConfirmation] = useState<Confirmation>("none");
  const [disconnecting, setDisconnecting] = useState(false);
  const [reconfiguring, setReconfiguring] = useState(false);
  const [advanced, setAdvanced] = useState(false);

  useEffect(() => {
    isLaunchAtLoginEnabled().then(
      (enabled) => {
        if (alive.current) setLaunchAtLogin(enabled);
      },
      () => undefined,
    );
    appVersion().then(
      (text) => {
        if (alive.current && typeof text === "string") setVersion(text);
      },
      () => undefined,
    );
  }, [alive]);

  const paused = overview?.state === "paused";
  const location = overview?.folderPath ?? config.path;

  const openFolder = () => {
    openSyncFolder(null).catch((failure: unknown) => {
      if (alive.current) onError(failureText(failure));
    });
  };

  const togglePause = async () => {
    setToggling(true);
    try {
      await syncTogglePause();
    } catch (failure) {
      if (alive.current) onError(failureText(failure));
    } finally {
      if (alive.current) setToggling(false);
    }
  };

  const flipLaunchAtLogin = () => {
    if (launchAtLogin === null) return;
    const was = launchAtLogin;
    // A failure leaves the switch as it was and is only logged.
    (was ? disableLaunchAtLogin() : enableLaunchAtLogin()).then(() => {
      if (alive.current) setLaunchAtLogin(!was);
    }, logUnshown);
  };

  const checkUpdates = async () => {
    setUpdateNote("");
    setChecking(true);
    try {
      await updateNow();
      if (alive.current) setUpdateNote(S.upToDate);
    } catch {
      if (alive.current) setUpdateNote(TextCatalog.common.error);
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const disconnect = async () => {
    setDisconnecting(true);
    try {
      await onDisconnect();
    } catch (failure) {
      // The confirmation stays open and usable again; the failure is only logged.
      logUnshown(failure);
    } finally {
      if (alive.current) setDisconnecting(false);
    }
  };

  const reconfigure = async () => {
    setReconfiguring(true);
    try {
      await stRemoveFolder(config.folderId).catch(() => undefined);
      clearSetupConfig();
      onReconfigure();
    } finally {
      if (alive.current) setReconfiguring(false);
    }
  };

  const busyConfirmation = (confirmation === "disconnect" && disconnecting) || (confirmation === "reconfigure" && reconfiguring);
  const closeConfirmation = () => {
    if (!busyConfirmation) setConfirmation("none");
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <ViewHeader title={S.title} />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex max-w-[620px] flex-col gap-6 p-6">
          <SettingsSection title={S.folder}>
            <SettingsRow
              label={S.location}
              value={location}
              control={
                <Button variant="secondary" size="sm" onClick={openFolder}>
                  {TextCatalog.nav.openFolder}
                </Button>
              }
            />
            <SettingsRow
              label={S.sync}
              value={paused ? TextCatalog.sync.pausedHint : null}
              control={
                <Switch
                  checked={!paused}
                  onChange={() => void togglePause()}
                  disabled={toggling || overview === null || overview.state === "notSetUp"}
                  label={paused ? TextCatalog.sync.resume : TextCatalog.sync.pause}
                />
              }
            />
          </SettingsSection>

          <SettingsSection title={S.device}>
            <DeviceNameRow config={config} onConfigChange={onConfigChange} onSessionExpired={onSessionExpired} />
            <SettingsRow
              label={S.launchOnLogin}
              control={
                <Switch
                  checked={launchAtLogin === true}
                  onChange={flipLaunchAtLogin}
                  disabled={launchAtLogin === null}
                  label={S.launchOnLogin}
                />
              }
            />
          </SettingsSection>

          <SettingsSection title={S.app}>
            <SettingsRow
              label={S.version}
              value={version || null}
              note={updateNote || null}
              control={
                <Button variant="secondary" size="sm" loading={checking} onClick={() => void checkUpdates()}>
                  {S.checkUpdates}
                </Button>
              }
            />
          </SettingsSection>

          <SettingsSection title={S.account}>
            <SettingsRow
              label={firm ? fillTemplate(TextCatalog.connect.connectedTo, { firm }) : S.account}
              control={
                <Button variant="secondary" size="sm" onClick={() => setConfirmation("disconnect")}>
                  {S.disconnect}
                </Button>
              }
            />
            <SettingsRow
              label={S.reconfigure}
              control={
                <Button variant="secondary" size="sm" onClick={() => setConfirmation("reconfigure")}>
                  {S.reconfigureButton}
                </Button>
              }
            />
          </SettingsSection>

          <div>
            <button
              type="button"
              aria-expanded={advanced}
              onClick={() => setAdvanced((open) => !open)}
              className="inline-flex items-center gap-1 text-[12px] font-medium text-muted hover:text-ink"
            >
              <ChevronRight
                size={14}
                aria-hidden="true"
                className={`transition-transform duration-150 ${advanced ? "rotate-90" : ""}`}
              />
              {S.advanced}
            </button>
            {advanced ? <AdvancedSettings config={config} onConfigChange={onConfigChange} onError={onError} /> : null}
          </div>

          <div className="flex justify-center">
            <Button variant="danger" onClick={() => setConfirmation("quit")}>
              {TextCatalog.status.quit}
            </Button>
          </div>
        </div>
      </div>

      <ConfirmDialog
        open={confirmation === "disconnect"}
        onClose={closeConfirmation}
        onConfirm={() => void disconnect()}
        title={S.disconnectConfirmTitle}
        description={fillTemplate(S.disconnectConfirmBody, { firm })}
        confirmLabel={S.disconnect}
        loading={disconnecting}
      />
      <ConfirmDialog
        open={confirmation === "reconfigure"}
        onClose={closeConfirmation}
        onConfirm={() => void reconfigure()}
        title={S.reconfigureConfirmTitle}
        description={S.reconfigureConfirmBody}
        confirmLabel={S.reconfigureButton}
        loading={reconfiguring}
      />
      <ConfirmDialog
        open={confirmation === "quit"}
        onClose={closeConfirmation}
        onConfirm={() => void exitApplication().catch(logUnshown)}
        title={TextCatalog.status.quitConfirmTitle}
        description={TextCatalog.status.quitConfirmBody}
        confirmLabel={TextCatalog.status.quit}
      />
    </div>
  );
}
