import { useRef, useState } from "react";
import { updateDeviceName } from "../firm/api";
import { stMyId, stSetDeviceName } from "../ipc/ipcBridge";
import { Button } from "../kit";
import { saveSetupConfig, type SetupConfig } from "../shared/setupStore";
import { TextCatalog } from "../text/catalog";
import { isSessionExpired } from "../firm/client";
import { failureMessage } from "./failure";
import { SettingsRow } from "./settingsParts";
import { useAlive } from "./useAlive";

export interface DeviceNameRowProps {
  config: SetupConfig;
  onConfigChange: (config: SetupConfig) => void;
  onSessionExpired: () => void;
}

/**
 * Renames this computer: the firm server first, then the engine, then the
 * stored record. Nothing is undone on failure, so the server may already show
 * the new name when the engine refuses it.
 */
export async function renameDevice(config: SetupConfig, name: string): Promise<SetupConfig> {
  const myId = await stMyId();
  await updateDeviceName(myId, name);
  await stSetDeviceName(name);
  const next = { ...config, deviceName: name };
  saveSetupConfig(next);
  return next;
}

export function DeviceNameRow({ config, onConfigChange, onSessionExpired }: DeviceNameRowProps) {
  const stored = config.deviceName ?? "";
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  // Each opening of the editor is one session; an answer for a session the
  // user has closed is not shown.
  const session = useRef(0);

  const start = () => {
    session.current++;
    setName(stored);
    setError("");
    setEditing(true);
  };
  const stop = () => {
    session.current++;
    setEditing(false);
    setSaving(false);
    setError("");
  };

  const save = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || trimmed === stored) {
      stop();
      return;
    }
    const mine = session.current;
    const current = () => alive.current && session.current === mine;
    setSaving(true);
    setError("");
    try {
      const next = await renameDevice(config, trimmed);
      // The rename happened: the new name is handed on even when the editor was closed meanwhile.
      onConfigChange(next);
      if (current()) stop();
    } catch (failure) {
      if (isSessionExpired(failure)) {
        onSessionExpired();
        return;
      }
      if (current()) setError(failureMessage(failure));
    } finally {
      if (current()) setSaving(false);
    }
  };

  if (!editing) {
    return (
      <SettingsRow
        label={TextCatalog.settings.deviceName}
        value={stored || null}
        control={
          <Button variant="secondary" size="sm" onClick={start}>
            {TextCatalog.settings.deviceNameEdit}
          </Button>
        }
      />
    );
  }

  return (
    <div className="px-4 py-2.5">
      <label className="block text-[13px] text-ink" htmlFor="device-name">
        {TextCatalog.settings.deviceName}
      </label>
      <p className="mb-2 text-[12px] text-muted">{TextCatalog.settings.deviceNameHelp}</p>
      <input
        id="device-name"
        type="text"
        autoFocus
        value={name}
        disabled={saving}
        onChange={(event) => setName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            void save();
          } else if (event.key === "Escape") {
            event.preventDefault();
            stop();
          }
        }}
        className="text-field h-8 w-full rounded-md border border-line-strong bg-raised px-2.5 text-[13px] text-ink focus:border-accent focus:outline-none disabled:opacity-60"
      />
      {error ? (
        <p role="alert" className="mt-1.5 text-[12px] text-tone-danger">
          {error}
        </p>
      ) : null}
      <div className="mt-2.5 flex justify-end gap-2">
        <Button variant="secondary" size="sm" onClick={stop}>
          {TextCatalog.common.cancel}
        </Button>
        <Button size="sm" onClick={() => void save()} loading={saving} disabled={name.trim() === ""}>
          {TextCatalog.common.save}
        </Button>
      </div>
    </div>
  );
}
