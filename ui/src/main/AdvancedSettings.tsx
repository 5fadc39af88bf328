import { useEffect, useRef, useState } from "react";
import { setUiBusy, stGetIgnores, stOpenGui, stSetFolderPath, stSetFolderPaused, stSetIgnores } from "../ipc/ipcBridge";
import { failureText } from "../ipc/transport";
import { Button, ConfirmDialog } from "../kit";
import { saveSetupConfig, type SetupConfig } from "../shared/setupStore";
import { TextCatalog } from "../text/catalog";
import { pickDirectory } from "../ipc/host";
import { SettingsCard, SettingsRow } from "./settingsParts";
import { useAlive } from "./useAlive";

export interface AdvancedSettingsProps {
  config: SetupConfig;
  onConfigChange: (config: SetupConfig) => void;
  onError: (text: string) => void;
}

/** The ignore text as patterns: one a line, trimmed, blank lines dropped. */
export function ignorePatterns(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/**
 * Points the engine at another location of the folder. The engine moves no
 * file: the folder is paused around the change so that it does not see the
 * new location as a folder whose files were all deleted. The busy mark holds
 * back an update restart for the whole change and is always cleared.
 */
export async function moveFolder(config: SetupConfig, path: string): Promise<SetupConfig> {
  await setUiBusy(true);
  try {
    await stSetFolderPaused(config.folderId, true);
    await stSetFolderPath(config.folderId, path);
    await stSetFolderPaused(config.folderId, false);
    const next = { ...config, path };
    saveSetupConfig(next);
    return next;
  } finally {
    await setUiBusy(false);
  }
}

export function AdvancedSettings({ config, onConfigChange, onError }: AdvancedSettingsProps) {
  const alive = useAlive();
  const [chosen, setChosen] = useState("");
  const [changing, setChanging] = useState(false);
  const [ignoreText, setIgnoreText] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [savingIgnores, setSavingIgnores] = useState(false);
  const loads = useRef(0);

  useEffect(() => {
    const mine = ++loads.current;
    setLoaded(false);
    const apply = (text: string) => {
      // Only the answer for the folder shown now counts.
      if (!alive.current || loads.current !== mine) return;
      setIgnoreText(text);
      setLoaded(true);
    };
    stGetIgnores(config.folderId).then(
      (lines) => apply(Array.isArray(lines) ? lines.join("\n") : ""),
      () => apply(""),
    );
  }, [config.folderId, alive]);

  const pick = async () => {
    let path: string | null;
    try {
      path = await pickDirectory(config.path);
    } catch (failure) {
      if (alive.current) onError(failureText(failure));
      return;
    }
    if (alive.current && path !== null && path !== config.path) setChosen(path);
  };

  const confirmMove = async () => {
    setChanging(true);
    try {
      const next = await moveFolder(config, chosen);
      onConfigChange(next);
      if (alive.current) setChosen("");
    } catch (failure) {
      if (alive.current) onError(failureText(failure));
    } finally {
      if (alive.current) setChanging(false);
    }
  };

  const saveIgnores = async () => {
    setSavingIgnores(true);
    try {
      await stSetIgnores(config.folderId, ignorePatterns(ignoreText));
    } catch (failure) {
      if (alive.current) onError(failureText(failure));
    } finally {
      if (alive.current) setSavingIgnores(false);
    }
  };

  return (
    <div className="mt-2">
      <SettingsCard>
        <SettingsRow
          label={TextCatalog.status.changePath}
          value={config.path}
          control={
            <Button variant="secondary" size="sm" onClick={() => void pick()}>
              {TextCatalog.settings.deviceNameEdit}
            </Button>
          }
        />
        <div className="px-4 py-2.5">
          <label htmlFor="ignore-rules" className="block text-[13px] text-ink">
            {TextCatalog.status.ignoreRules}
          </label>
          <p className="mb-2 text-[12px] text-muted">{TextCatalog.status.ignoreRulesHelp}</p>
          <textarea
            id="ignore-rules"
            rows={4}
            spellCheck={false}
            value={ignoreText}
            disabled={!loaded}
            onChange={(event) => setIgnoreText(event.target.value)}
            className="w-full resize-none rounded-md border border-line-strong bg-raised px-2.5 py-1.5 font-mono text-[12px] text-ink focus:border-accent focus:shadow-field-focus focus:outline-none disabled:opacity-60"
          />
          <div className="mt-2 flex justify-end">
            <Button size="sm" onClick={() => void saveIgnores()} loading={savingIgnores} disabled={!loaded}>
              {TextCatalog.common.save}
            </Button>
          </div>
        </div>
        <div className="flex justify-center px-4 py-2">
          {/* Discreet, but a control: muted, the faintest grey that still reads at 11 px. */}
          <button
            type="button"
            onClick={() => void stOpenGui().catch(() => undefined)}
            className="text-[11px] text-muted hover:text-body"
          >
            {TextCatalog.settings.openSyncthing}
          </button>
        </div>
      </SettingsCard>
      <ConfirmDialog
        open={chosen !== ""}
        onClose={() => setChosen("")}
        onConfirm={() => void confirmMove()}
        title={TextCatalog.status.changePath}
        description={TextCatalog.status.changePathWarning}
        confirmLabel={TextCatalog.common.save}
        loading={changing}
      />
    </div>
  );
}
