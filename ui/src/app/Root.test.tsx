import { configure, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TextCatalog } from "../text/catalog";
import { AppRoot } from "./Root";
import { startOnboardingHost, USER, type OnboardingHost } from "../onboarding/testHost";

// The fake firm answers over real HTTP; a loaded machine may take more than a second.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

let host: OnboardingHost;

beforeEach(async () => {
  localStorage.clear();
  host = await startOnboardingHost();
  host.firm.control.addConnectCode("codi-1", USER.email);
});

afterEach(async () => {
  await new Promise((resolve) => setTimeout(resolve, 50));
  await host.close();
  localStorage.clear();
});

describe("the connect dialog", () => {
  it("names the firm and the server, and Escape declines without redeeming the code", async () => {
    host.pendingLink = `cavendrel-sync://connect?server=${encodeURIComponent(host.firm.url)}&code=codi-1`;
    const user = userEvent.setup();
    render(<AppRoot />);
    const dialog = await screen.findByRole("dialog", { name: "Vols connectar amb Gestoria Puig?" });
    expect(dialog.textContent).toContain(host.firm.url);
    // The safe choice has the focus.
    expect(document.activeElement?.textContent).toBe(TextCatalog.common.cancel);
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.firm.control.requestsTo("POST", "/sync/connect")).toEqual([]);
    expect(screen.getByRole("heading", { name: TextCatalog.connect.title })).toBeTruthy();
  });

  it("cannot be dismissed while it connects, then shows the wizard", async () => {
    host.firm.control.inject({ path: "/sync/connect", delayMs: 400 });
    host.pendingLink = `cavendrel-sync://connect?server=${encodeURIComponent(host.firm.url)}&code=codi-1`;
    const user = userEvent.setup();
    render(<AppRoot />);
    const dialog = await screen.findByRole("dialog", { name: "Vols connectar amb Gestoria Puig?" });
    await user.click(within(dialog).getByRole("button", { name: TextCatalog.connect.confirm }));
    await screen.findByRole("dialog", { name: TextCatalog.connect.connecting });
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog", { name: TextCatalog.connect.connecting })).toBeTruthy();
    await screen.findByRole("heading", { name: TextCatalog.setup.welcomeTitle });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector("[data-root-screen]")?.getAttribute("data-root-screen")).toBe("setup");
  });
});
