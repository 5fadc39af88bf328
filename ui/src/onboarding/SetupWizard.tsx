// The four steps that pair this computer with the firm: welcome, the folder
// and the computer's name, the run, and done.
import { CircleCheck, Folder } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { trackEvent, useFormAnalytics } from "../firm/analytics";
import { Button, OnboardingFrame, Spinner } from "../kit";
import { TextCatalog } from "../text/catalog";
import { FIELD_CLASS, LABEL_CLASS, TEXT_BUTTON_CLASS, TITLE_CLASS } from "./field";
import { documentsDir, hostName, joinPath, pickDirectory } from "../ipc/host";
import { DEFAULT_DEVICE_NAME, describeSetupFailure, recordSetupFailure, runPairing, SetupRunError } from "./setupRun";
import type { SetupConfig } from "../shared/setupStore";

const S = TextCatalog.setup;

export type SetupStep = "welcome" | "pick" | "running" | "done";

export interface SetupWizardProps {
  onComplete: (config: SetupConfig) => void;
  onSessionExpired: () => void;
  onSwitchAccount: () => void;
}

/** The folder and name the wizard proposes, each settled as soon as the host answers. */
function useProposals(setPath: (path: string) => void, setName: (name: string) => void) {
  useEffect(() => {
    let gone = false;
    documentsDir()
      .then((docs) => joinPath(docs, "EMPRESES"))
      .then(
        (path) => {
          if (!gone) setPath(path);
        },
        () => undefined,
      );
    hostName().then(
      (name) => {
        if (!gone) setName(name ?? DEFAULT_DEVICE_NAME);
      },
      () => {
        if (!gone) setName(DEFAULT_DEVICE_NAME);
      },
    );
    return () => {
      gone = true;
    };
  }, [setPath, setName]);
}

export function SetupWizard({ onComplete, onSessionExpired, onSwitchAccount }: SetupWizardProps) {
  const [step, setStep] = useState<SetupStep>("welcome");
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [result, setResult] = useState<SetupConfig | null>(null);
  const running = useRef(false);
  const form = useFormAnalytics("sync_setup", step === "pick" || step === "running");
  useProposals(setPath, setName);

  const pick = async () => {
    const chosen = await pickDirectory(path || null).catch(() => null);
    if (chosen === null) return;
    setPath(chosen);
    form.touch("path");
  };

  const run = async () => {
    if (running.current || !path || !name.trim()) return;
    running.current = true;
    setStep("running");
    setError("");
    try {
      const config = await runPairing(path, name);
      form.markSubmitted();
      trackEvent("pairing_completed");
      setResult(config);
      setStep("done");
    } catch (failure) {
      const outcome = describeSetupFailure(failure instanceof SetupRunError ? failure : new SetupRunError("SYNCTHING_START", failure));
      recordSetupFailure(outcome);
      if (outcome.kind === "sessionExpired") {
        onSessionExpired();
        return;
      }
      setError(outcome.message);
      setStep("pick");
    } finally {
      running.current = false;
    }
  };

  return (
    <OnboardingFrame>
      {step === "welcome" ? (
        <div className="text-center">
          <h1 className={TITLE_CLASS}>{S.welcomeTitle}</h1>
          <p className="mt-2 text-[13px] leading-relaxed text-body">{S.welcomeBody}</p>
          <Button size="lg" className="mt-6 w-full" onClick={() => setStep("pick")}>
            {S.welcomeStart}
          </Button>
          <button type="button" className={`mt-4 ${TEXT_BUTTON_CLASS}`} onClick={onSwitchAccount}>
            {S.switchAccount}
          </button>
        </div>
      ) : null}

      {step === "pick" ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void run();
          }}
        >
          <h1 className={TITLE_CLASS}>{S.pickFolderTitle}</h1>
          <p className="mt-2 text-center text-[13px] leading-relaxed text-body">{S.pickFolderBody}</p>
          <button
            type="button"
            className="mt-6 flex h-9 w-full items-center gap-2 rounded-md border border-line-strong bg-raised px-3 text-left text-[13px] text-ink transition-colors duration-150 hover:border-accent"
            onClick={() => void pick()}
            data-setup="folder"
            title={path || undefined}
          >
            <Folder size={16} className="shrink-0 text-accent" aria-hidden="true" />
            <span className="min-w-0 truncate">{path || S.pickFolderButton}</span>
          </button>
          <label className={`${LABEL_CLASS} mt-4`} htmlFor="setup-device-name">
            {S.deviceNameLabel}
          </label>
          <input
            id="setup-device-name"
            className={FIELD_CLASS}
            type="text"
            value={name}
            onChange={(event) => {
              setName(event.target.value);
              form.touch("name");
            }}
          />
          {error ? (
            <p role="alert" className="mt-3 text-[13px] text-tone-danger">
              {error}
            </p>
          ) : null}
          <div className="mt-6 flex items-center justify-between">
            <Button variant="ghost" onClick={() => setStep("welcome")}>
              {TextCatalog.common.back}
            </Button>
            <Button type="submit" disabled={!path || !name.trim()}>
              {TextCatalog.common.next}
            </Button>
          </div>
        </form>
      ) : null}

      {step === "running" ? (
        <div className="text-center" role="status">
          <span className="inline-flex text-accent">
            <Spinner size={28} />
          </span>
          <h1 className={`mt-4 ${TITLE_CLASS}`}>{S.settingUpTitle}</h1>
          <p className="mt-2 text-[13px] leading-relaxed text-body">{S.settingUpBody}</p>
        </div>
      ) : null}

      {step === "done" && result ? (
        <div className="text-center">
          <CircleCheck size={48} className="mx-auto text-tone-brand" aria-hidden="true" />
          <h1 className={`mt-4 ${TITLE_CLASS}`}>{S.doneTitle}</h1>
          <p className="mt-2 text-[13px] leading-relaxed text-body">{S.doneBody}</p>
          <Button size="lg" className="mt-6 w-full" onClick={() => onComplete(result)}>
            {S.doneButton}
          </Button>
        </div>
      ) : null}
    </OnboardingFrame>
  );
}
