// Sign-in view and session panel: the sign-in flow, simulation buttons, manual upload, report rows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, fail, hold } from "./harness.mjs";

useBrowser();

const entry = (clip_name, analysis = null, error = null) => ({ clip_name, analysis, error });
const analysis = { primary_error: "E12", error_name: "Cruce sin utilidad", block: "risk", save_warning: "x" };

const disabled = (app, selector) => app.page.locator(selector).isDisabled();
const rowTexts = (app) =>
  app.page.$$eval("#report-list > li", (lis) => lis.map((li) => li.firstElementChild?.textContent ?? li.textContent));
const lastCall = async (app, cmd) => (await app.calls(cmd)).at(-1);

test("sign-in: texts sent as typed, busy button, the core's error alone, cleared on a new attempt", async (t) => {
  const app = await openApp(t, { answers: { login: hold() } });
  await app.settled();

  // Enter submits nothing: there is no form.
  await app.page.press("#email", "Enter");
  await app.page.press("#password", "Enter");
  assert.deepEqual(await app.calls("login"), []);

  await app.page.click("#login-btn");
  let call = await lastCall(app, "login");
  assert.deepEqual(call.args, { email: "", password: "" });
  assert.equal(await disabled(app, "#login-btn"), true);
  await app.settle(call.index, fail("login rechazado (400 Bad Request)"));
  assert.equal(await app.text("#login-error"), "login rechazado (400 Bad Request)");
  assert.equal(await disabled(app, "#login-btn"), false);
  assert.deepEqual(await app.currentView(), ["login-view"]);

  // An e-mail field drops outer blanks by itself; the password keeps them.
  await app.page.fill("#email", "yo@example.com");
  await app.page.fill("#password", "<b>x</b> ");
  await app.page.click("#login-btn");
  call = await lastCall(app, "login");
  assert.deepEqual(call.args, { email: "yo@example.com", password: "<b>x</b> " });
  assert.equal(await app.text("#login-error"), "", "old message cleared at once");
  await app.settle(call.index, ok(null));
  await app.waitForCalls("get_capture_status");
  assert.deepEqual(await app.currentView(), ["app-view"]);
  assert.equal(await app.hidden("#view-nav"), false);
  assert.equal(await disabled(app, "#login-btn"), false);
  assert.equal(await app.page.inputValue("#email"), "yo@example.com");
});

test("simulation buttons: busy until the status refresh has answered, failures only on the console", async (t) => {
  for (const [button, cmd] of [["#start", "simulate_match_start"], ["#error", "simulate_error_event"]]) {
    for (const outcome of [ok(null), fail("fallo interno")]) {
      const app = await openApp(t, {
        answers: { get_session_status: ok(true), [cmd]: hold() },
      });
      await app.waitForCalls("get_capture_status");
      await app.settled();
      await app.setAnswer("get_capture_status", hold());
      await app.page.click(button);
      const call = await lastCall(app, cmd);
      assert.equal(call.args, null);
      assert.equal(await disabled(app, button), true);
      // The other buttons stay usable meanwhile.
      for (const other of ["#start", "#error", "#upload-clip", "#end"].filter((b) => b !== button)) {
        assert.equal(await disabled(app, other), false);
      }
      await app.settle(call.index, outcome);
      const statusCall = (await app.waitForCalls("get_capture_status", 2)).at(-1);
      assert.equal(await disabled(app, button), true, "still busy during the refresh");
      await app.settle(statusCall.index, ok({ connected: true, last_problem: "sin replay" }));
      await app.settled();
      assert.equal(await disabled(app, button), false);
      assert.equal(await app.text("#capture-problem"), "sin replay");
      assert.deepEqual(app.consoleErrors, outcome.kind === "fail" ? ["fallo interno"] : []);
      assert.deepEqual(await rowTexts(app), []);
    }
  }
});

test("Terminar sesión: busy over both calls, full redraw without duplicate check, failures keep the list", async (t) => {
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      simulate_manual_end: hold(),
      get_last_report: hold(),
      save_clip: ok("/home/u/Videos/Corvantiquell/a.mp4"),
    },
  });
  await app.waitForCalls("get_capture_status");
  await app.emit("clip-report-ready", entry("a.mp4", analysis));
  await app.page.click("#report-list .btn");
  await app.settled();
  assert.equal(await app.page.locator("#report-list .btn").count(), 0);

  const statusCalls = (await app.calls("get_capture_status")).length;
  await app.page.click("#end");
  const end = await lastCall(app, "simulate_manual_end");
  assert.equal(await disabled(app, "#end"), true);
  // The session's own event arrives before the answer and is appended.
  await app.emit("session-report-ready", [entry("a.mp4", analysis), entry("b.mp4", null, "")]);
  await app.settle(end.index, ok(null));
  const report = await app.waitForCalls("get_last_report");
  assert.equal(await disabled(app, "#end"), true, "busy across both calls");
  await app.settle(report[0].index, ok([
    entry("a.mp4", analysis),
    entry("b.mp4", null, ""),
    entry("b.mp4", null, "WRONG_GAME: no es el juego"),
  ]));
  await app.settled();
  assert.deepEqual(await rowTexts(app), [
    "E12 — Cruce sin utilidad (risk)",
    "b.mp4 — sin datos de análisis.",
    "b.mp4 — pendiente de analizar (WRONG_GAME: no es el juego)",
  ]);
  // The redraw gives the saved row its button back, without save text.
  assert.equal(await app.page.locator("#report-list .btn").count(), 3);
  assert.equal(await app.text("#report-list > li:first-child .report-save-status"), "");
  assert.equal(await disabled(app, "#end"), false);
  // One refresh for the event, one at the end of the press.
  assert.equal((await app.calls("get_capture_status")).length, statusCalls + 2);

  // A failed end makes no report call and keeps the list; an empty report shows the placeholder.
  await app.setAnswer("simulate_manual_end", fail("cerrado"));
  await app.page.click("#end");
  await app.settled();
  assert.equal((await app.calls("get_last_report")).length, 1);
  assert.equal((await rowTexts(app)).length, 3);
  assert.deepEqual(app.consoleErrors, ["cerrado"]);
  assert.equal(await disabled(app, "#end"), false);
  assert.equal((await app.calls("get_capture_status")).length, statusCalls + 3);

  await app.setAnswer("simulate_manual_end", ok(null));
  await app.setAnswer("get_last_report", fail("sin informe"));
  await app.page.click("#end");
  await app.settled();
  assert.equal((await rowTexts(app)).length, 3);
  await app.setAnswer("get_last_report", ok([]));
  await app.page.click("#end");
  await app.settled();
  assert.deepEqual(await rowTexts(app), ["No hay clips que reportar en esta sesión."]);
});

test("Subir clip: dialog settings, cancel, dialog failure, busy upload, success and refusal lines", async (t) => {
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      "dialog.open": hold(),
      upload_manual_clip: hold(),
    },
  });
  await app.waitForCalls("get_capture_status");
  const status = async () => [
    await app.text("#upload-status"),
    await app.page.getAttribute("#upload-status", "class"),
  ];

  await app.page.click("#upload-clip");
  let dialog = await lastCall(app, "dialog.open");
  assert.deepEqual(dialog.args, {
    multiple: false,
    directory: false,
    filters: [{ name: "Vídeo", extensions: ["mp4", "webm", "mov", "avi"] }],
  });
  assert.equal(await disabled(app, "#upload-clip"), false, "enabled while the dialog is open");
  await app.settle(dialog.index, ok(null));
  await app.settled();
  assert.deepEqual(await status(), ["", "form-status"]);
  assert.deepEqual(await app.calls("upload_manual_clip"), []);

  await app.setAnswer("dialog.open", fail("sin portal de ficheros"));
  await app.page.click("#upload-clip");
  await app.settled();
  assert.deepEqual(await status(), [
    "No se pudo abrir el selector de fichero: sin portal de ficheros", "form-status is-error"]);

  await app.setAnswer("dialog.open", ok("/home/u/clip <1>.mp4"));
  await app.page.click("#upload-clip");
  let upload = (await app.waitForCalls("upload_manual_clip")).at(-1);
  assert.deepEqual(upload.args, { path: "/home/u/clip <1>.mp4" });
  assert.deepEqual(await status(), ["Subiendo clip…", "form-status"]);
  assert.equal(await disabled(app, "#upload-clip"), true);
  await app.emit("clip-report-ready", entry("clip <1>.mp4", null, "UNAUTHENTICATED: no hay sesión de usuario"));
  await app.settle(upload.index, ok(null));
  await app.settled();
  assert.deepEqual(await status(), ["Clip subido. Revisa el reporte de abajo.", "form-status is-success"]);
  assert.equal(await disabled(app, "#upload-clip"), false);
  assert.deepEqual(await rowTexts(app), [
    "clip <1>.mp4 — pendiente de analizar (UNAUTHENTICATED: no hay sesión de usuario)"]);

  await app.setAnswer("dialog.open", ok("/home/u/notas.txt"));
  await app.page.click("#upload-clip");
  upload = (await app.waitForCalls("upload_manual_clip", 2)).at(-1);
  await app.settle(upload.index, fail("extensión de vídeo no soportada: /home/u/notas.txt"));
  await app.settled();
  assert.deepEqual(await status(), [
    "No se pudo subir el clip: extensión de vídeo no soportada: /home/u/notas.txt", "form-status is-error"]);
  assert.equal(await disabled(app, "#upload-clip"), false);

  // The next click empties the line and its state first.
  await app.setAnswer("dialog.open", hold());
  await app.page.click("#upload-clip");
  dialog = await lastCall(app, "dialog.open");
  assert.deepEqual(await status(), ["", "form-status"]);
});

test("report rows: markup and texts, independent saves, saved and failed states", async (t) => {
  const app = await openApp(t, { answers: { get_session_status: ok(true), save_clip: hold() } });
  await app.waitForCalls("get_capture_status");
  await app.emit("session-report-ready", [
    entry("uno.mp4", { primary_error: "<i>E1</i>", error_name: "N", block: "timing", save_warning: null }),
    entry("dos.mp4", null, "fallo"),
  ]);
  const row = await app.page.$eval("#report-list > li", (li) => ({
    cls: li.className,
    name: li.dataset.clipName,
    children: [...li.children].map((c) => c.className),
    actions: [...li.lastElementChild.children].map((c) => [c.tagName, c.className, c.textContent]),
  }));
  assert.deepEqual(row, {
    cls: "report-item",
    name: "uno.mp4",
    children: ["report-item-text", "report-item-actions"],
    actions: [["BUTTON", "btn btn-ghost btn-sm", "Guardar"], ["SPAN", "report-save-status", ""]],
  });
  assert.deepEqual(await rowTexts(app), ["<i>E1</i> — N (timing)", "dos.mp4 — pendiente de analizar (fallo)"]);

  const first = app.page.locator("#report-list > li").nth(0);
  const second = app.page.locator("#report-list > li").nth(1);
  await first.locator(".btn").click();
  await second.locator(".btn").click();
  const [save1, save2] = await app.waitForCalls("save_clip", 2);
  assert.deepEqual([save1.args, save2.args], [{ clipName: "uno.mp4" }, { clipName: "dos.mp4" }]);
  assert.equal(await first.locator(".btn").isDisabled(), true);
  assert.equal(await second.locator(".btn").isDisabled(), true);

  await app.settle(save2.index, fail("el clip ya no está en disco: /d/clips/dos.mp4"));
  await app.settled();
  assert.equal(await second.locator(".report-save-status").textContent(),
    " No se pudo guardar: el clip ya no está en disco: /d/clips/dos.mp4");
  assert.equal(await second.locator(".btn").isDisabled(), false);
  assert.equal(await first.locator(".btn").isDisabled(), true);

  await app.settle(save1.index, ok("C:\\Users\\u\\Videos\\Corvantiquell\\uno (2).mp4"));
  await app.settled();
  assert.equal(await first.locator(".report-save-status").textContent(),
    " Guardado en C:\\Users\\u\\Videos\\Corvantiquell\\uno (2).mp4");
  assert.equal(await first.locator(".btn").count(), 0);
});
