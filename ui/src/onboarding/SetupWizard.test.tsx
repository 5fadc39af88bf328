import { configure, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyticsQueue, setAnalyticsScreen } from "../firm/analytics";
import type { CommandArgs } from "../ipc/transport";
import { TextCatalog } from "../text/catalog";
import { SetupWizard } from "./SetupWizard";
import { loadSetupConfig, SETUP_STORAGE_KEY } from "../shared/setupStore";
import { IDENTITY, MY_DEVICE, SERVER_DEVICE, startOnboardingHost, USER, type OnboardingHost } from "./testHost";

// The fake firm answers over real HTTP; a loaded machine may take more than a second.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const S = TextCatalog.setup;
let host: OnboardingHost;

beforeEach(async () => {
  localStorage.clear();
  host = await startOnboardingHost();
  host.connect();
  host.seedSession(USER.email);
  setAnalyticsScreen("setup");
});

afterEach(async () => {
  await new Promise((resolve) => setTimeout(resolve, 50));
  await host.close();
  localStorage.clear();
});

function showWizard() {
  const callbacks = { onComplete: vi.fn(), onSessionExpired: vi.fn(), onSwitchAccount: vi.fn() };
  render(<SetupWizard {...callbacks} />);
  return callbacks;
}

/** From the welcome step to the folder step, with both proposals in. */
async function toPickStep(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: S.welcomeStart }));
  await screen.findByText("/home/laura/Documents/EMPRESES");
  await waitFor(() => expect((screen.getByLabelText(S.deviceNameLabel) as HTMLInputElement).value).not.toBe(""));
}

function pairingEvents() {
  return analyticsQueue()
    .filter((event) => event.name.startsWith("pairing_") || event.name.startsWith("form_"))
    .map((event) => [event.name, event.props ?? null]);
}

describe("the setup wizard", () => {
  it("pairs the computer step by step, stores the record it hands over, and is busy only while it runs", async () => {
    const user = userEvent.setup();
    const { onComplete } = showWizard();
    await toPickStep(user);
    const name = screen.getByLabelText(S.deviceNameLabel);
    await user.clear(name);
    await user.type(name, "  Portàtil de la Laura  ");
    await user.click(screen.getByRole("button", { name: TextCatalog.common.next }));
    await user.click(await screen.findByRole("button", { name: S.doneButton }));

    const expected = {
      folderId: IDENTITY.folderId,
      folderLabel: IDENTITY.folderLabel,
      serverDeviceId: SERVER_DEVICE,
      path: "/home/laura/Documents/EMPRESES",
      deviceName: "Portàtil de la Laura",
    };
    expect(onComplete).toHaveBeenCalledWith(expected);
    expect(loadSetupConfig()).toEqual(expected);
    expect(host.names().filter((cmd) => cmd.startsWith("st_") || cmd === "set_ui_busy" || cmd.startsWith("plugin:autostart"))).toEqual([
      "set_ui_busy",
      "st_ensure_running",
      "st_my_id",
      "st_set_device_name",
      "st_add_server_device",
      "st_upsert_folder",
      "plugin:autostart|enable",
      "set_ui_busy",
    ]);
    expect(host.callsTo("set_ui_busy")).toEqual([{ busy: true }, { busy: false }]);
    expect(host.callsTo("st_set_device_name")).toEqual([{ name: "Portàtil de la Laura" }]);
    expect(host.callsTo("st_add_server_device")).toEqual([{ deviceId: SERVER_DEVICE, name: "Gestoria Puig", addresses: IDENTITY.addresses }]);
    expect(host.callsTo("st_upsert_folder")).toEqual([
      { folderId: IDENTITY.folderId, label: IDENTITY.folderLabel, path: "/home/laura/Documents/EMPRESES", serverDeviceId: SERVER_DEVICE },
    ]);
    const claims = host.firm.control.requestsTo("POST", "/devices/claim");
    expect(claims.map((r) => r.body)).toEqual([{ syncthingId: MY_DEVICE, name: "Portàtil de la Laura" }]);
    expect(pairingEvents()).toEqual([
      ["form_opened", { form: "sync_setup" }],
      ["form_submitted", { form: "sync_setup" }],
      ["pairing_completed", null],
    ]);
  });

  type Failure = [string, (host: OnboardingHost) => void, string, string, boolean];
  it.each<Failure>([
    [
      "the engine does not start",
      (h) => h.fail("st_ensure_running", "No s'ha pogut iniciar el motor de sincronització"),
      "No s'ha pogut iniciar el motor de sincronització",
      "SYNCTHING_START",
      false,
    ],
    [
      "the firm refuses the claim with a code",
      (h) => h.firm.control.inject({ method: "POST", path: "/devices/claim", status: 409, body: { message: "Device owned", code: "DEVICE_TAKEN" } }),
      TextCatalog.common.error,
      "DEVICE_TAKEN",
      false,
    ],
    [
      "the firm refuses the identity without a code",
      (h) => h.firm.control.inject({ path: "/devices/server-identity", status: 500, body: { message: "boom" } }),
      TextCatalog.common.error,
      "SERVER_IDENTITY",
      false,
    ],
    [
      "the firm cannot be reached at the claim",
      (h) =>
        h.on("plugin:http|fetch", (args: CommandArgs) => {
          if ((args.clientConfig as { url: string }).url.endsWith("/devices/claim")) throw "error sending request: connection refused";
          return h.passOn("plugin:http|fetch", args);
        }),
      "error sending request: connection refused",
      "CLAIM",
      false,
    ],
    ["the session has ended", (h) => (h.keychain = null), "", "SESSION_EXPIRED", true],
  ])("when %s: shows the failure as the rules say and clears the busy flag", async (_, arrange, message, code, expired) => {
    const user = userEvent.setup();
    const { onSessionExpired, onComplete } = showWizard();
    await toPickStep(user);
    arrange(host);
    await user.click(screen.getByRole("button", { name: TextCatalog.common.next }));
    await waitFor(() => expect(host.callsTo("set_ui_busy")).toEqual([{ busy: true }, { busy: false }]));
    expect(onComplete).not.toHaveBeenCalled();
    expect(pairingEvents().filter(([name]) => name === "pairing_failed")).toEqual([["pairing_failed", { code }]]);
    expect(localStorage.getItem(SETUP_STORAGE_KEY)).toBeNull();
    if (expired) {
      expect(onSessionExpired).toHaveBeenCalledTimes(1);
      return;
    }
    expect(onSessionExpired).not.toHaveBeenCalled();
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    // Back on the folder step with what the user had chosen.
    expect(screen.getByText("/home/laura/Documents/EMPRESES")).toBeTruthy();
    expect((screen.getByLabelText(S.deviceNameLabel) as HTMLInputElement).value).toBe("portatil-laura");
  });

  it("keeps Next disabled until the folder and a name other than blanks are there", async () => {
    host.on("plugin:os|hostname", "");
    host.fail("plugin:path|resolve_directory", "unknown path");
    host.hold("plugin:dialog|open");
    const user = userEvent.setup();
    showWizard();
    await user.click(screen.getByRole("button", { name: S.welcomeStart }));
    const next = screen.getByRole("button", { name: TextCatalog.common.next }) as HTMLButtonElement;
    const name = screen.getByLabelText(S.deviceNameLabel) as HTMLInputElement;
    await waitFor(() => expect(host.callsTo("plugin:os|hostname")).toHaveLength(1));
    expect(screen.getByText(S.pickFolderButton)).toBeTruthy();
    expect(name.value).toBe("");
    await user.type(name, "   ");
    expect(next.disabled).toBe(true);

    host.on("plugin:dialog|open", "/srv/empreses");
    await user.click(screen.getByText(S.pickFolderButton));
    await screen.findByText("/srv/empreses");
    expect(host.callsTo("plugin:dialog|open")[0]).toEqual({ options: { directory: true, multiple: false, defaultPath: null } });
    expect(next.disabled).toBe(true);
    await user.type(name, "x");
    expect(next.disabled).toBe(false);

    // Cancelling the picker keeps the folder.
    host.on("plugin:dialog|open", null);
    await user.click(screen.getByText("/srv/empreses"));
    await waitFor(() => expect(host.callsTo("plugin:dialog|open")).toHaveLength(2));
    expect(screen.getByText("/srv/empreses")).toBeTruthy();
  });

  it("proposes a default name when the host has none, and offers to switch account", async () => {
    host.fail("plugin:os|hostname", "no name");
    const user = userEvent.setup();
    const { onSwitchAccount } = showWizard();
    await user.click(screen.getByRole("button", { name: S.switchAccount }));
    expect(onSwitchAccount).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: S.welcomeStart }));
    await waitFor(() => expect((screen.getByLabelText(S.deviceNameLabel) as HTMLInputElement).value).toBe("El meu ordinador"));
  });
});
