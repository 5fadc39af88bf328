// The root component: draws the screen the root state names, and the connect
// dialog over it.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useAnalyticsScreen } from "../firm/analytics";
import { useActivityReport } from "../ipc/ipcBridge";
import { Button, ConfirmDialog, Modal, Spinner } from "../kit";
import { MainShell } from "../main/MainShell";
import { fillTemplate, TextCatalog } from "../text/catalog";
import { LoginFlow } from "../onboarding/LoginFlow";
import { RootController, type ConnectDialogState } from "./rootController";
import { SetupWizard } from "../onboarding/SetupWizard";
import { UpdateRequiredScreen } from "../onboarding/UpdateRequiredScreen";

const C = TextCatalog.connect;

export function AppRoot({ controller: given }: { controller?: RootController }) {
  const [controller] = useState(() => given ?? new RootController());
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  useEffect(() => controller.start(), [controller]);
  useActivityReport();

  const { screen, config, connection } = state;
  const wizardShown = screen === "setup" || (screen === "main" && !config);
  useAnalyticsScreen(screen === "login" ? "login" : wizardShown ? "setup" : null);

  let body;
  if (screen === "loading") body = <div className="h-full" />;
  else if (screen === "update") body = <UpdateRequiredScreen version={state.requiredVersion} />;
  else if (screen === "login") body = <LoginFlow key={connection?.server ?? ""} onLoggedIn={controller.boot} />;
  else if (wizardShown || !config)
    body = (
      <SetupWizard
        onComplete={controller.setupCompleted}
        onSessionExpired={controller.sessionExpired}
        onSwitchAccount={() => void controller.switchAccount()}
      />
    );
  else
    body = (
      <MainShell
        config={config}
        firm={connection?.firm.name ?? ""}
        onConfigChange={controller.configChanged}
        onDisconnect={controller.disconnectComputer}
        onSessionExpired={controller.sessionExpired}
        onReconfigure={controller.reconfigure}
      />
    );

  return (
    <>
      <div className="h-full" data-root-screen={wizardShown ? "setup" : screen}>
        {body}
      </div>
      <ConnectDialog state={state.dialog} onClose={controller.closeDialog} onConfirm={controller.confirmConnect} />
    </>
  );
}

function ConnectDialog({
  state,
  onClose,
  onConfirm,
}: {
  state: ConnectDialogState;
  onClose: () => void;
  onConfirm: () => void;
}) {
  if (state.kind === "confirm") {
    return (
      <ConfirmDialog
        open
        onClose={onClose}
        onConfirm={onConfirm}
        variant="primary"
        title={fillTemplate(C.confirmTitle, { firm: state.firm })}
        description={fillTemplate(C.confirmBody, { server: state.server })}
        confirmLabel={C.confirm}
        cancelLabel={TextCatalog.common.cancel}
      />
    );
  }
  if (state.kind === "working") {
    return (
      <Modal open onClose={onClose} dismissDisabled title={C.connecting}>
        <div className="flex justify-center py-4 text-accent" role="status">
          <Spinner size={20} />
        </div>
      </Modal>
    );
  }
  if (state.kind === "error") {
    return (
      <Modal
        open
        onClose={onClose}
        title={C.title}
        footer={
          <Button variant="secondary" onClick={onClose}>
            {TextCatalog.common.close}
          </Button>
        }
      >
        <p className="text-[13px] leading-relaxed text-body">{state.message}</p>
      </Modal>
    );
  }
  return null;
}
