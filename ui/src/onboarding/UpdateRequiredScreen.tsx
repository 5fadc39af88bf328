// Shown when the firm asks for a newer version than this one: the only way
// on is an update.
import { useState } from "react";
import { Button, OnboardingFrame } from "../kit";
import { fillTemplate, TextCatalog } from "../text/catalog";
import { TITLE_CLASS } from "./field";
import { updateNow } from "../ipc/host";

const C = TextCatalog.connect;

export function UpdateRequiredScreen({ version }: { version: string }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");

  const update = async () => {
    if (busy) return;
    setBusy(true);
    setMessage("");
    try {
      // With an update to install the application restarts and this never answers.
      await updateNow();
      setMessage(C.updateNone);
    } catch {
      setMessage(TextCatalog.common.error);
    }
    setBusy(false);
  };

  return (
    <OnboardingFrame>
      <h1 className={TITLE_CLASS}>{C.updateTitle}</h1>
      <p className="mt-2 text-center text-[13px] leading-relaxed text-body">{fillTemplate(C.updateBody, { version })}</p>
      <Button variant="primary" size="lg" className="mt-6 w-full" loading={busy} onClick={() => void update()}>
        {C.updateButton}
      </Button>
      {message ? <p className="mt-3 text-center text-[13px] text-body">{message}</p> : null}
    </OnboardingFrame>
  );
}
