// The screens before a session exists: the firm's address, the login form,
// and the dead end of a firm that asks for a newer version.
import { useRef, useState, type FormEvent } from "react";
import { useFormAnalytics } from "../firm/analytics";
import { ApiError, UpdateRequiredError, discoverServer, loginWithPassword } from "../firm/client";
import { loadConnection, type Firm } from "../firm/connection";
import { Button, OnboardingFrame } from "../kit";
import { fillTemplate, TextCatalog } from "../text/catalog";
import { FIELD_CLASS, LABEL_CLASS, TEXT_BUTTON_CLASS, TITLE_CLASS } from "./field";
import { appVersion } from "../ipc/host";
import { UpdateRequiredScreen } from "./UpdateRequiredScreen";

const C = TextCatalog.connect;
const L = TextCatalog.login;

type FlowState =
  | { kind: "address" }
  | { kind: "login"; server: string; firm: Firm }
  | { kind: "update"; version: string };

function firstState(): FlowState {
  const connection = loadConnection();
  return connection ? { kind: "login", server: connection.server, firm: connection.firm } : { kind: "address" };
}

export interface LoginFlowProps {
  onLoggedIn: () => void;
}

export function LoginFlow({ onLoggedIn }: LoginFlowProps) {
  const [state, setState] = useState<FlowState>(firstState);
  switch (state.kind) {
    case "address":
      return (
        <AddressScreen
          onFound={(server, firm) => setState({ kind: "login", server, firm })}
          onUpdateRequired={(version) => setState({ kind: "update", version })}
        />
      );
    case "login":
      return (
        <LoginScreen
          server={state.server}
          firm={state.firm}
          onLoggedIn={onLoggedIn}
          onChangeFirm={() => setState({ kind: "address" })}
        />
      );
    case "update":
      return <UpdateRequiredScreen version={state.version} />;
  }
}

function ErrorLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" className="mt-3 text-center text-[13px] text-tone-danger">
      {text}
    </p>
  );
}

/**
 * A busy flag that also holds between a submit and the redraw it causes, so
 * that a second submit in the same instant is ignored too.
 */
function useBusy(): [boolean, () => boolean, () => void] {
  const [busy, setBusy] = useState(false);
  const held = useRef(false);
  const begin = () => {
    if (held.current) return false;
    held.current = true;
    setBusy(true);
    return true;
  };
  const end = () => {
    held.current = false;
    setBusy(false);
  };
  return [busy, begin, end];
}

export interface AddressScreenProps {
  onFound: (server: string, firm: Firm) => void;
  onUpdateRequired: (version: string) => void;
}

export function AddressScreen({ onFound, onUpdateRequired }: AddressScreenProps) {
  const [formShown, setFormShown] = useState(false);
  const [address, setAddress] = useState("");
  const [busy, begin, end] = useBusy();
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!begin()) return;
    setError(null);
    try {
      const found = await discoverServer(address, await appVersion());
      onFound(found.server, found.hello.firm);
    } catch (failure) {
      if (failure instanceof UpdateRequiredError) {
        onUpdateRequired(failure.minAppVersion);
        return;
      }
      setError(failure instanceof ApiError ? failure.message : C.failed);
      end();
    }
  };

  return (
    <OnboardingFrame>
      <h1 className={TITLE_CLASS}>{C.title}</h1>
      <p className="mt-2 text-center text-[13px] leading-relaxed text-body">{C.linkHint}</p>
      {formShown ? (
        <form className="mt-6" onSubmit={submit} noValidate={false}>
          <label className={LABEL_CLASS} htmlFor="firm-address">
            {C.addressLabel}
          </label>
          <input
            id="firm-address"
            className={FIELD_CLASS}
            type="text"
            inputMode="url"
            required
            autoFocus
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder={C.addressPlaceholder}
            disabled={busy}
            value={address}
            onChange={(event) => setAddress(event.target.value)}
          />
          <p className="mt-1.5 text-[12px] text-muted">{C.addressHint}</p>
          <ErrorLine text={error} />
          <Button type="submit" variant="secondary" size="lg" className="mt-4 w-full" loading={busy}>
            {C.continue}
          </Button>
        </form>
      ) : (
        <div className="mt-6 text-center">
          <button type="button" className={TEXT_BUTTON_CLASS} onClick={() => setFormShown(true)}>
            {C.noButton}
          </button>
        </div>
      )}
    </OnboardingFrame>
  );
}

export interface LoginScreenProps {
  server: string;
  firm: Firm;
  onLoggedIn: () => void;
  onChangeFirm: () => void;
}

export function LoginScreen({ server, firm, onLoggedIn, onChangeFirm }: LoginScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, begin, end] = useBusy();
  const [error, setError] = useState<string | null>(null);
  const form = useFormAnalytics("login");

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!begin()) return;
    setError(null);
    try {
      await loginWithPassword(server, firm, email.trim(), password);
    } catch (failure) {
      setError(failure instanceof ApiError ? failure.message : L.error);
      end();
      return;
    }
    form.markSubmitted();
    onLoggedIn();
  };

  return (
    <OnboardingFrame>
      <h1 className={TITLE_CLASS}>{TextCatalog.appName}</h1>
      <p className="mt-1 text-center text-[13px] text-body">{fillTemplate(L.subtitle, { firm: firm.name })}</p>
      <form className="mt-6" onSubmit={submit}>
        <label className={LABEL_CLASS} htmlFor="login-email">
          {L.emailLabel}
        </label>
        <input
          id="login-email"
          className={FIELD_CLASS}
          type="email"
          required
          autoFocus
          autoComplete="username"
          placeholder={L.emailPlaceholder}
          disabled={busy}
          value={email}
          onChange={(event) => {
            setEmail(event.target.value);
            form.touch("email");
          }}
        />
        <label className={`${LABEL_CLASS} mt-3`} htmlFor="login-password">
          {L.passwordLabel}
        </label>
        <input
          id="login-password"
          className={FIELD_CLASS}
          type="password"
          required
          autoComplete="current-password"
          placeholder={L.passwordPlaceholder}
          disabled={busy}
          value={password}
          onChange={(event) => {
            setPassword(event.target.value);
            form.touch("password");
          }}
        />
        <ErrorLine text={error} />
        <Button type="submit" variant="primary" size="lg" className="mt-4 w-full" loading={busy}>
          {L.submit}
        </Button>
      </form>
      <div className="mt-4 text-center">
        <button type="button" className={TEXT_BUTTON_CLASS} disabled={busy} onClick={onChangeFirm}>
          {L.changeFirm}
        </button>
      </div>
    </OnboardingFrame>
  );
}
