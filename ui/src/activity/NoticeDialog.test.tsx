import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyticsQueue, resetAnalyticsForTests, setAnalyticsScreen } from "../firm/analytics";
import type { NotifyTarget } from "../shared/flows";
import { NoticeDialog, type NoticeDialogProps } from "./NoticeDialog";
import { TestFirm } from "../firm/testHttpFirm";

const ACME: NotifyTarget = { workspaceId: "ws-acme", fileId: "file-1", fileName: "factura-12.pdf" };
const BETA: NotifyTarget = { workspaceId: "ws-beta", fileId: "file-2", fileName: "nomina.pdf" };
const MARTA = { name: "Marta Puig", email: "marta@acme.example" };
const JOAN = { name: "Joan Vidal", email: "joan@acme.example" };

let firm: TestFirm;
beforeEach(() => {
  firm = new TestFirm();
  resetAnalyticsForTests();
  setAnalyticsScreen("recents");
});
afterEach(() => {
  resetAnalyticsForTests();
});

function renderDialog(target: NotifyTarget | null, props: Partial<NoticeDialogProps> = {}) {
  const handlers = { onClose: vi.fn(), onDone: vi.fn(), onSessionExpired: vi.fn() };
  const view = render(<NoticeDialog target={target} {...handlers} {...props} />);
  const rerender = (next: NotifyTarget | null) => view.rerender(<NoticeDialog target={next} {...handlers} {...props} />);
  return { ...handlers, rerender };
}

const sendButton = () => screen.getByRole("button", { name: "Envia l’avís" }) as HTMLButtonElement;
const recipientsShown = () =>
  [...document.querySelectorAll('[data-part="recipients"] li')].map((item) => item.textContent);

describe("NoticeDialog preview", () => {
  it("asks who will receive the notice for the one file and lists them before sending", async () => {
    firm.on("POST /files/notify/preview", { status: 200, body: { recipients: [MARTA, JOAN] } });
    renderDialog(ACME);
    expect(screen.getByText("S’enviarà un correu sobre «factura-12.pdf» a:")).toBeTruthy();
    expect(screen.getByText("Comprovant a qui s’enviarà…")).toBeTruthy();
    expect(sendButton().disabled).toBe(true);
    await waitFor(() => expect(recipientsShown()).toEqual(["Marta Puigmarta@acme.example", "Joan Vidaljoan@acme.example"]));
    expect(firm.to("POST /files/notify/preview")[0].body).toEqual({ workspaceId: "ws-acme", fileIds: ["file-1"] });
    expect(sendButton().disabled).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["an empty list", { status: 200, body: { recipients: [] } }, "Aquest client no té cap persona amb un correu vàlid."],
    ["the code NO_RECIPIENTS", { status: 422, body: { message: "x", code: "NO_RECIPIENTS" } }, "Aquest client no té cap persona amb un correu vàlid."],
    ["the code FILE_NOT_ELIGIBLE", { status: 409, body: { message: "x", code: "FILE_NOT_ELIGIBLE" } }, "Aquest fitxer ja s’ha avisat o està a punt de fer-ho."],
    ["a server failure", { status: 500, body: { message: "boom" } }, "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
  ])("a preview with %s shows the alert and keeps the send button off", async (_name, answer, text) => {
    firm.on("POST /files/notify/preview", answer);
    renderDialog(ACME);
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(sendButton().disabled).toBe(true);
    expect(screen.queryByText("Comprovant a qui s’enviarà…")).toBeNull();
  });

  it("drops a preview that arrives after another file was picked", async () => {
    firm.on("POST /files/notify/preview", () => "hold");
    const { rerender } = renderDialog(ACME);
    await waitFor(() => expect(firm.to("POST /files/notify/preview")).toHaveLength(1));
    rerender(BETA);
    await waitFor(() => expect(firm.to("POST /files/notify/preview")).toHaveLength(2));
    const [forAcme, forBeta] = firm.to("POST /files/notify/preview");
    expect(forBeta.body).toEqual({ workspaceId: "ws-beta", fileIds: ["file-2"] });
    await act(async () => forBeta.answer(200, { recipients: [JOAN] }));
    await waitFor(() => expect(recipientsShown()).toEqual(["Joan Vidaljoan@acme.example"]));
    await act(async () => forAcme.answer(200, { recipients: [MARTA] }));
    expect(recipientsShown()).toEqual(["Joan Vidaljoan@acme.example"]);
    expect(screen.getByText("S’enviarà un correu sobre «nomina.pdf» a:")).toBeTruthy();
  });

  it("drops a preview that arrives after the dialog was closed, also when it opens again for the same file", async () => {
    firm.on("POST /files/notify/preview", () => "hold");
    const { rerender } = renderDialog(ACME);
    await waitFor(() => expect(firm.to("POST /files/notify/preview")).toHaveLength(1));
    rerender(null);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(ACME);
    await waitFor(() => expect(firm.to("POST /files/notify/preview")).toHaveLength(2));
    // The first dialog's answer, even a refusal, is not this dialog's.
    await act(async () => firm.to("POST /files/notify/preview")[0].answer(409, { code: "NOTIFY_IN_PROGRESS" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Comprovant a qui s’enviarà…")).toBeTruthy();
    await act(async () => firm.to("POST /files/notify/preview")[1].answer(200, { recipients: [MARTA] }));
    await waitFor(() => expect(sendButton().disabled).toBe(false));
  });

  it("hands an expired session to the login screen and shows nothing", async () => {
    firm.on("POST /files/notify/preview", { status: 401, body: { message: "expired" } });
    const { onSessionExpired, onDone } = renderDialog(ACME);
    await waitFor(() => expect(onSessionExpired).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(onDone).not.toHaveBeenCalled();
  });

  it("closes on Escape while loading", async () => {
    firm.on("POST /files/notify/preview", () => "hold");
    const { onClose } = renderDialog(ACME);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("NoticeDialog send", () => {
  async function readyDialog(props: Partial<NoticeDialogProps> = {}) {
    firm.on("POST /files/notify/preview", { status: 200, body: { recipients: [MARTA, JOAN] } });
    const handlers = renderDialog(ACME, props);
    await waitFor(() => expect(sendButton().disabled).toBe(false));
    return handlers;
  }

  it.each([
    ["one recipient", { files: 1, recipients: [MARTA] }, "Avís enviat a 1 persona.", 1],
    ["two recipients, three files", { files: 3, recipients: [MARTA, JOAN] }, "Avís enviat a 2 persones.", 3],
    ["nobody written to", { files: 0, recipients: [] }, "Avís enviat a 0 persones.", null],
  ])("reports %s, and counts the files announced in usage analytics", async (_name, result, text, counted) => {
    firm.on("POST /files/notify", { status: 200, body: result });
    const { onDone } = await readyDialog();
    fireEvent.click(sendButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledWith(text));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(firm.to("POST /files/notify")[0].body).toEqual({ workspaceId: "ws-acme", fileIds: ["file-1"] });
    const notified = analyticsQueue().filter((event) => event.name === "files_notified");
    expect(notified.map((event) => event.props?.count ?? null)).toEqual(counted === null ? [] : [counted]);
    await waitFor(() => expect(firm.busyFlags()).toEqual([true, false]));
  });

  it.each([
    ["NO_RECIPIENTS", { status: 422, body: { message: "x", code: "NO_RECIPIENTS" } }, "Aquest client no té cap persona amb un correu vàlid."],
    ["NOTIFY_IN_PROGRESS", { status: 409, body: { message: "x", code: "NOTIFY_IN_PROGRESS" } }, "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment."],
    ["FILE_NOT_ELIGIBLE", { status: 409, body: { message: "x", code: "FILE_NOT_ELIGIBLE" } }, "Aquest fitxer ja s’ha avisat o està a punt de fer-ho."],
    ["the code alone decides, not the status", { status: 500, body: { code: "FILE_NOT_ELIGIBLE" } }, "Aquest fitxer ja s’ha avisat o està a punt de fer-ho."],
    ["an unknown code", { status: 409, body: { message: "Conflict", code: "SOMETHING_ELSE" } }, "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["no code", { status: 502, body: "Bad gateway" }, "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["no answer at all", "drop" as const, "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
  ])("a send refused with %s ends with its text and clears the busy mark", async (_name, answer, text) => {
    firm.on("POST /files/notify", answer === "drop" ? () => "drop" : answer);
    const { onDone, onSessionExpired } = await readyDialog();
    fireEvent.click(sendButton());
    await waitFor(() => expect(onDone).toHaveBeenCalledWith(text));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(onSessionExpired).not.toHaveBeenCalled();
    await waitFor(() => expect(firm.busyFlags()).toEqual([true, false]));
    expect(analyticsQueue().some((event) => event.name === "files_notified")).toBe(false);
  });

  it("an expired session goes to the login screen without a text, and the busy mark still clears", async () => {
    firm.on("POST /files/notify", { status: 401, body: { message: "expired" } });
    const { onDone, onSessionExpired } = await readyDialog();
    fireEvent.click(sendButton());
    await waitFor(() => expect(onSessionExpired).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(firm.busyFlags()).toEqual([true, false]));
    expect(onDone).not.toHaveBeenCalled();
  });

  it("sends once for a double press, cannot be dismissed while sending, and is busy until the answer", async () => {
    firm.on("POST /files/notify", () => "hold");
    const { onClose, onDone } = await readyDialog();
    fireEvent.click(sendButton());
    fireEvent.click(sendButton());
    await waitFor(() => expect(firm.to("POST /files/notify")).toHaveLength(1));
    expect(firm.busyFlags()).toEqual([true]);
    expect(sendButton().getAttribute("aria-busy")).toBe("true");
    expect((screen.getByRole("button", { name: "Cancel·la" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector('[data-kit="modal-backdrop"]')!);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => firm.to("POST /files/notify")[0].answer(200, { files: 1, recipients: [MARTA] }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith("Avís enviat a 1 persona."));
    await waitFor(() => expect(firm.busyFlags()).toEqual([true, false]));
    expect(firm.to("POST /files/notify")).toHaveLength(1);
  });
});
