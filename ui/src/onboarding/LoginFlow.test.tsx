import { configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyticsQueue, resetAnalyticsForTests, setAnalyticsScreen } from "../firm/analytics";
import { loadConnection } from "../firm/connection";
import { TextCatalog } from "../text/catalog";
import { LoginFlow } from "./LoginFlow";
import { UpdateRequiredScreen } from "./UpdateRequiredScreen";
import { startOnboardingHost, USER, type OnboardingHost } from "./testHost";

// The fake firm answers over real HTTP; a loaded machine may take more than a second.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const C = TextCatalog.connect;
const L = TextCatalog.login;
let host: OnboardingHost;

beforeEach(async () => {
  localStorage.clear();
  host = await startOnboardingHost();
  setAnalyticsScreen("login");
});

afterEach(async () => {
  await new Promise((resolve) => setTimeout(resolve, 50));
  await host.close();
  localStorage.clear();
});

async function showAddressForm(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: C.noButton }));
  return screen.getByLabelText(C.addressLabel) as HTMLInputElement;
}

describe("the address screen", () => {
  it("finds a firm served under /api/v2 and goes on to its login form", async () => {
    host.firm.control.setMounts(["/api/v2"]);
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    const field = await showAddressForm(user);
    await user.type(field, `  ${host.firm.url}/ `);
    await user.click(screen.getByRole("button", { name: C.continue }));
    await screen.findByText("Entra amb el teu compte de Gestoria Puig");
    expect(host.firm.requests.map((r) => r.path)).toEqual(["/sync/hello", "/api/v2/sync/hello"]);
    // Nothing is stored until a login succeeds.
    expect(loadConnection()).toBeNull();
  });

  it.each([
    ["blanks only", "   ", C.invalidAddress, 0],
    ["an address with no firm", "http://localhost:9/x", C.notFound, 0],
  ])("with %s shows the client's message and keeps the text", async (_, typed, message, requests) => {
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    const field = await showAddressForm(user);
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.submit(field.form!);
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(field.value).toBe(typed);
    expect(host.firm.requests).toHaveLength(requests);
  });

  it("leads straight to the update screen when the firm asks for a newer version", async () => {
    host.firm.control.setMinAppVersion("1.10");
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    await user.type(await showAddressForm(user), host.firm.url);
    await user.click(screen.getByRole("button", { name: C.continue }));
    await screen.findByText("La gestoria demana la versió 1.10 o posterior de Cavendrel Sync.");
    // The second candidate is not tried once the first has asked for an update.
    expect(host.firm.requests.map((r) => r.path)).toEqual(["/sync/hello"]);
  });

  it("ignores a second submit while the first is running", async () => {
    host.firm.control.inject({ path: "/sync/hello", delayMs: 300 });
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    const field = await showAddressForm(user);
    fireEvent.change(field, { target: { value: host.firm.url } });
    fireEvent.submit(field.form!);
    fireEvent.submit(field.form!);
    await screen.findByText("Entra amb el teu compte de Gestoria Puig");
    expect(host.firm.requests.map((r) => r.path)).toEqual(["/sync/hello"]);
  });
});

describe("the login screen", () => {
  beforeEach(() => host.connect());

  it("opens on the stored firm without a request, logs in with the e-mail trimmed, and stores the pair", async () => {
    // A form an earlier test left reports its abandonment 1.5 s later; let it pass first.
    await new Promise((resolve) => setTimeout(resolve, 1600));
    resetAnalyticsForTests();
    setAnalyticsScreen("login");
    const onLoggedIn = vi.fn();
    const user = userEvent.setup();
    const { unmount } = render(<LoginFlow onLoggedIn={onLoggedIn} />);
    expect(screen.getByText("Entra amb el teu compte de Gestoria Puig")).toBeTruthy();
    expect(host.firm.requests).toEqual([]);

    await user.type(screen.getByLabelText(L.emailLabel), USER.email);
    await user.type(screen.getByLabelText(L.passwordLabel), "wrong");
    await user.click(screen.getByRole("button", { name: L.submit }));
    expect((await screen.findByRole("alert")).textContent).toBe("Correu o contrasenya incorrectes.");
    expect((screen.getByLabelText(L.emailLabel) as HTMLInputElement).value).toBe(USER.email);
    expect(host.keychain).toBeNull();

    // The password goes as typed, blanks and all; the e-mail without surrounding blanks.
    fireEvent.change(screen.getByLabelText(L.emailLabel), { target: { value: `  ${USER.email} ` } });
    fireEvent.change(screen.getByLabelText(L.passwordLabel), { target: { value: USER.password } });
    fireEvent.submit(screen.getByLabelText(L.emailLabel).closest("form")!);
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledTimes(1));
    const logins = host.firm.control.requestsTo("POST", "/auth/login").map((r) => r.body);
    expect(logins).toEqual([
      { email: USER.email, password: "wrong" },
      { email: USER.email, password: USER.password },
    ]);
    const stored = JSON.parse(host.keychain ?? "null");
    expect(Object.keys(stored)).toEqual(["accessToken", "refreshToken"]);
    // A submitted form that then goes away is not reported as abandoned.
    unmount();
    await new Promise((resolve) => setTimeout(resolve, 1600));
    expect(analyticsQueue().filter((e) => e.name.startsWith("form_")).map((e) => e.name)).toEqual(["form_opened", "form_submitted"]);
  });

  it.each([
    ["a transport failure", () => host.firm.close(), L.error],
    ["a server failure with a message", () => host.firm.control.inject({ path: "/auth/login", status: 500, body: { message: "Manteniment" } }), "Manteniment"],
  ])("after %s shows the right line and lets the user try again", async (_, arrange, message) => {
    await arrange();
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    await user.type(screen.getByLabelText(L.emailLabel), USER.email);
    await user.type(screen.getByLabelText(L.passwordLabel), USER.password);
    await user.click(screen.getByRole("button", { name: L.submit }));
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect((screen.getByRole("button", { name: L.submit }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("ignores a second submit while logging in", async () => {
    host.firm.control.inject({ path: "/auth/login", delayMs: 300 });
    const onLoggedIn = vi.fn();
    render(<LoginFlow onLoggedIn={onLoggedIn} />);
    fireEvent.change(screen.getByLabelText(L.emailLabel), { target: { value: USER.email } });
    fireEvent.change(screen.getByLabelText(L.passwordLabel), { target: { value: USER.password } });
    const form = screen.getByLabelText(L.emailLabel).closest("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await waitFor(() => expect(onLoggedIn).toHaveBeenCalledTimes(1));
    expect(host.firm.control.requestsTo("POST", "/auth/login")).toHaveLength(1);
  });

  it("changes firm to an empty, hidden address form without touching the stored firm", async () => {
    const user = userEvent.setup();
    render(<LoginFlow onLoggedIn={() => undefined} />);
    await user.click(screen.getByRole("button", { name: L.changeFirm }));
    expect(screen.getByRole("heading", { name: C.title })).toBeTruthy();
    expect(screen.queryByLabelText(C.addressLabel)).toBeNull();
    expect(loadConnection()?.server).toBe(host.firm.url);
  });
});

describe("the update screen", () => {
  it.each([
    ["nothing to install", null, C.updateNone],
    ["the update failing", "download failed", TextCatalog.common.error],
  ])("with %s says so and can be pressed again", async (_, failure, message) => {
    if (failure) host.fail("update_now", failure);
    const user = userEvent.setup();
    render(<UpdateRequiredScreen version="2.1" />);
    const button = screen.getByRole("button", { name: C.updateButton }) as HTMLButtonElement;
    await user.click(button);
    await screen.findByText(message);
    expect(button.disabled).toBe(false);
    await user.click(button);
    await waitFor(() => expect(host.callsTo("update_now")).toHaveLength(2));
  });
});
