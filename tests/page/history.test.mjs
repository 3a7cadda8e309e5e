// History and analysis detail views, with the sharing card.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, fail, hold } from "./harness.mjs";

useBrowser();

const item = (id, extra = {}) => ({
  id, created_at: "2024-05-01T10:00:00Z", game: "valorant", map: "Ascent",
  primary_error: `E-${id}`, confidence: "Alta", ...extra,
});
const detail = (extra = {}) => ({
  id: "a1", created_at: "2024-05-01T23:30:00Z", game: "valorant", map: null, side: "", agent: "Jett",
  primary_error: "E07 Pico", confidence: "Media", explanation: "", exercise: null, ...extra,
});
const SHARE_URL = "https://corvantiquell.example/s/<b>abc</b>?x=1&y=2";

async function openHistory(t, answers = {}, options = {}) {
  const app = await openApp(t, { ...options, answers: { get_session_status: ok(true), ...answers } });
  await app.waitForCalls("get_capture_status");
  await app.page.click('.nav-tab:text-is("Historial")');
  await app.settled();
  return app;
}

async function reopen(app, id = "a1") {
  await app.page.click('.nav-tab:text-is("Historial")');
  await app.settled();
  await app.page.click(`.history-row[data-id="${id}"]`);
  await app.settled();
}

const rows = (app) =>
  app.page.$$eval("#history-list > li", (lis) => lis.map((li) => {
    const b = li.querySelector("button");
    if (!b) return `[${li.className}] ${li.textContent}`;
    return [b.type, b.className, b.dataset.id, b.querySelector(".history-row-error").textContent,
      b.querySelector(".history-row-meta").textContent, b.lastElementChild.className, b.lastElementChild.textContent];
  }));

const shareDisplay = (app) => app.page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => !el(id).classList.contains("is-hidden");
  return {
    status: el("share-status-text").textContent,
    url: shown("share-url-row") ? el("share-url").textContent : null,
    create: shown("share-create"),
    revoke: shown("share-revoke"),
    error: [el("share-error").textContent, el("share-error").classList.contains("is-error")],
  };
});

test("history pages: rows, badges, cursor paging, guard and the empty first page", async (t) => {
  const app = await openHistory(t, { list_history: hold() });
  let call = (await app.calls("list_history"))[0];
  assert.deepEqual(call.args, { cursor: null, limit: 20 });
  assert.equal(await app.hidden("#history-loading"), false);
  assert.equal(await app.hidden("#history-list"), true);
  assert.equal(await app.hidden("#history-load-more"), true);
  await app.settle(call.index, ok({
    items: [
      item("a1"),
      item("a2", { map: null, confidence: "Media", game: undefined }),
      item("a3", { confidence: "Baja", primary_error: null, created_at: "ayer" }),
      item("a4", { confidence: "alta" }),
      item("a5", { confidence: null }),
    ],
    next_cursor: "c2",
  }));
  await app.settled();
  assert.deepEqual(await rows(app), [
    ["button", "history-row", "a1", "E-a1", "valorant · Ascent · 01/05/2024", "badge badge-alta", "Alta"],
    ["button", "history-row", "a2", "E-a2", "— · Mapa desconocido · 01/05/2024", "badge badge-media", "Media"],
    ["button", "history-row", "a3", "", "valorant · Ascent · ayer", "badge badge-baja", "Baja"],
    ["button", "history-row", "a4", "E-a4", "valorant · Ascent · 01/05/2024", "badge badge-unknown", "alta"],
    ["button", "history-row", "a5", "E-a5", "valorant · Ascent · 01/05/2024", "badge badge-unknown", ""],
  ]);
  assert.equal(await app.hidden("#history-loading"), true);
  assert.equal(await app.hidden("#history-load-more"), false);

  await app.page.click("#history-load-more");
  call = (await app.waitForCalls("list_history", 2)).at(-1);
  assert.deepEqual(call.args, { cursor: "c2", limit: 20 });
  // A load in flight drops a new show of the view, which must not empty the list either.
  await app.page.click('.nav-tab:text-is("Historial")');
  await app.page.click("#history-load-more");
  assert.equal((await app.calls("list_history")).length, 2);
  assert.equal((await rows(app)).length, 5);
  await app.settle(call.index, ok({ items: [], next_cursor: null }));
  await app.settled();
  assert.equal((await rows(app)).length, 5, "a later empty page adds nothing");
  assert.equal(await app.hidden("#history-load-more"), true);

  for (const next_cursor of ["", null, undefined]) {
    await app.setAnswer("list_history", ok({ items: [], next_cursor }));
    await app.page.click('.nav-tab:text-is("Historial")');
    await app.settled();
    assert.deepEqual(await rows(app), ["[report-empty] Todavía no tienes análisis."]);
    assert.equal(await app.hidden("#history-list"), false);
    assert.equal(await app.hidden("#history-load-more"), true);
  }
});

test("history failures: coded texts, a failed page keeps rows and cursor, a failed reset shows only the error", async (t) => {
  const cases = [
    ["RATE_LIMITED: despacio", "Demasiadas peticiones seguidas. Espera un minuto y vuelve a probar."],
    ["UNAUTHENTICATED: no hay sesión de usuario", "Tu sesión ha caducado. Cierra la app y vuelve a entrar."],
    ["QUERY_ERROR: db", "Error cargando el historial. Vuelve a intentarlo."],
    ["INVALID_LIMIT: limit", "Petición de historial inválida."],
    ["INVALID_CURSOR: cursor", "Petición de historial inválida."],
    ["no se pudo contactar con el backend: timeout",
      "No se pudo cargar el historial: no se pudo contactar con el backend: timeout"],
  ];
  const app = await openHistory(t, { list_history: ok({ items: [item("a1")], next_cursor: "c2" }) });
  for (const [error, shown] of cases) {
    await app.setAnswer("list_history", fail(error));
    await app.page.click("#history-load-more");
    await app.settled();
    assert.equal(await app.text("#history-error-text"), shown);
    assert.equal(await app.hidden("#history-error"), false);
    assert.equal((await rows(app)).length, 1);
    assert.equal(await app.hidden("#history-load-more"), false);
  }
  const pageCalls = (await app.calls("list_history")).slice(1).map((c) => c.args);
  assert.ok(pageCalls.every((a) => a.cursor === "c2"), "the same cursor is asked again");

  await app.page.click("#history-retry");
  await app.settled();
  assert.deepEqual((await app.calls("list_history")).at(-1).args, { cursor: null, limit: 20 });
  assert.equal(await app.hidden("#history-list"), true);
  assert.equal(await app.hidden("#history-load-more"), true);
  assert.equal(await app.hidden("#history-error"), false);
  assert.equal(await app.hidden("#history-loading"), true);
});

test("detail: opening, texts and substitutes, loading until the share status, back to page one", async (t) => {
  const app = await openHistory(t, {
    list_history: ok({ items: [item("a1"), item("a2")], next_cursor: "c2" }),
    get_analysis_detail: hold(),
    get_share_status: hold(),
  });
  await app.page.click('.history-row[data-id="a1"]');
  assert.deepEqual(await app.currentView(), ["history-detail-view"]);
  assert.deepEqual(
    await app.page.$$eval(".nav-tab[aria-current=page]", (tabs) => tabs.map((b) => b.textContent)), ["Historial"]);
  const call = (await app.waitForCalls("get_analysis_detail"))[0];
  assert.deepEqual(call.args, { id: "a1" });
  await app.settle(call.index, ok(detail()));
  const share = (await app.waitForCalls("get_share_status"))[0];
  assert.deepEqual(share.args, { analysisId: "a1" });
  assert.equal(await app.hidden("#history-detail-loading"), false, "loading until the share status answers");
  assert.equal(await app.hidden("#history-detail-data"), false);
  assert.deepEqual(await shareDisplay(app),
    { status: "Comprobando estado de compartir…", url: null, create: false, revoke: false, error: ["", false] });
  const shown = await app.page.evaluate(() =>
    ["history-detail-title", "history-detail-date", "detail-game", "detail-map", "detail-side", "detail-agent",
      "detail-confidence", "detail-explanation", "detail-exercise"].map((id) => document.getElementById(id).textContent)
      .concat(document.getElementById("detail-confidence").className));
  assert.deepEqual(shown, ["E07 Pico", "02/05/2024", "valorant", "—", "", "Jett", "Media",
    "Sin explicación disponible.", "Sin ejercicio disponible.", "badge badge-media"]);

  await app.settle(share.index, ok({ shared: true, url: SHARE_URL }));
  await app.settled();
  assert.equal(await app.hidden("#history-detail-loading"), true);
  assert.deepEqual(await shareDisplay(app),
    { status: "Este análisis tiene un enlace público activo.", url: SHARE_URL, create: false, revoke: true, error: ["", false] });
  assert.equal(await app.page.locator("#share-card a, #share-card b").count(), 0, "the URL is text, not a link");

  // With explanation and exercise, and a full detail.
  await app.setAnswer("get_analysis_detail", ok(detail({ explanation: "Miraste tarde.", exercise: "Haz 20 picos.",
    map: "Bind", side: "ataque", game: null, confidence: null })));
  await app.setAnswer("get_share_status", ok({ shared: false, url: null }));
  await reopen(app);
  assert.deepEqual(await app.page.evaluate(() =>
    ["detail-game", "detail-map", "detail-side", "detail-explanation", "detail-exercise"]
      .map((id) => document.getElementById(id).textContent)
      .concat(document.getElementById("detail-confidence").className)),
  ["—", "Bind", "ataque", "Miraste tarde.", "Haz 20 picos.", "badge badge-unknown"]);

  await app.page.click("#history-detail-back");
  assert.deepEqual(await app.currentView(), ["history-view"]);
  assert.deepEqual((await app.calls("list_history")).at(-1).args, { cursor: null, limit: 20 });
});

test("detail failure: coded text, share card hidden, Reintentar loads again", async (t) => {
  const app = await openHistory(t, {
    list_history: ok({ items: [item("a1")], next_cursor: null }),
    get_analysis_detail: fail("NOT_FOUND: no existe"),
  });
  await app.page.click('.history-row[data-id="a1"]');
  await app.settled();
  assert.equal(await app.text("#history-detail-error-text"), "Ese análisis no existe o no es tuyo.");
  assert.equal(await app.hidden("#history-detail-error"), false);
  assert.equal(await app.hidden("#share-card"), true);
  assert.equal(await app.hidden("#history-detail-data"), true);
  assert.equal(await app.hidden("#history-detail-loading"), true);
  await app.setAnswer("get_analysis_detail", fail("respuesta de /api/analyses/{id} inesperada: x"));
  await app.page.click("#history-detail-retry");
  await app.settled();
  assert.equal((await app.calls("get_analysis_detail")).length, 2);
  assert.equal(await app.text("#history-detail-error-text"),
    "No se pudo cargar el análisis: respuesta de /api/analyses/{id} inesperada: x");
});

test("sharing: status forms, create, revoke and their failures", async (t) => {
  const app = await openHistory(t, {
    list_history: ok({ items: [item("a1")], next_cursor: null }),
    get_analysis_detail: ok(detail()),
    get_share_status: ok({ shared: true, url: null }),
    create_share_link: hold(),
    revoke_share_link: hold(),
  });
  await app.page.click('.history-row[data-id="a1"]');
  await app.settled();
  assert.deepEqual(await shareDisplay(app),
    { status: "Este análisis no está compartido.", url: null, create: true, revoke: false, error: ["", false] });

  await app.setAnswer("get_share_status", fail("UNAUTHENTICATED: no hay sesión de usuario"));
  await reopen(app);
  const failedCheck = {
    status: "", url: null, create: true, revoke: false,
    error: ["No se pudo comprobar si está compartido: UNAUTHENTICATED: no hay sesión de usuario", true],
  };
  assert.deepEqual(await shareDisplay(app), failedCheck);

  // Create fails: prefixed whole text (no table), display unchanged but for the error line.
  await app.page.click("#share-create");
  let call = (await app.calls("create_share_link")).at(-1);
  assert.deepEqual(call.args, { analysisId: "a1" });
  assert.equal(await app.page.locator("#share-create").isDisabled(), true);
  assert.deepEqual((await shareDisplay(app)).error, ["", false], "the error line is emptied first");
  await app.settle(call.index, fail("UNAUTHENTICATED: no hay sesión de usuario"));
  await app.settled();
  assert.deepEqual(await shareDisplay(app), { ...failedCheck,
    error: ["No se pudo generar el enlace: UNAUTHENTICATED: no hay sesión de usuario", true] });
  assert.equal(await app.page.locator("#share-create").isDisabled(), false);

  await app.page.click("#share-create");
  call = (await app.calls("create_share_link")).at(-1);
  await app.settle(call.index, ok(SHARE_URL));
  await app.settled();
  assert.deepEqual(await shareDisplay(app), { status: "Este análisis tiene un enlace público activo.",
    url: SHARE_URL, create: false, revoke: true, error: ["", false] });

  await app.page.click("#share-revoke");
  call = (await app.calls("revoke_share_link")).at(-1);
  assert.deepEqual(call.args, { analysisId: "a1" });
  assert.equal(await app.page.locator("#share-revoke").isDisabled(), true);
  await app.settle(call.index, fail("RATE_LIMITED: espera"));
  await app.settled();
  assert.deepEqual((await shareDisplay(app)).error, ["No se pudo revocar el enlace: RATE_LIMITED: espera", true]);
  assert.equal((await shareDisplay(app)).revoke, true);

  await app.page.click("#share-revoke");
  call = (await app.calls("revoke_share_link")).at(-1);
  await app.settle(call.index, ok(null));
  await app.settled();
  assert.deepEqual(await shareDisplay(app),
    { status: "Este análisis no está compartido.", url: null, create: true, revoke: false, error: ["", false] });
  assert.equal(await app.page.locator("#share-revoke").isDisabled(), false);
});

test("copy: clipboard text, Copiado and the 1,500 ms reset per click, refused write", async (t) => {
  const app = await openHistory(t, {
    list_history: ok({ items: [item("a1")], next_cursor: null }),
    get_analysis_detail: ok(detail()),
    get_share_status: ok({ shared: true, url: SHARE_URL }),
  }, { clock: true });
  await app.page.click('.history-row[data-id="a1"]');
  await app.settled();
  const label = () => app.text("#share-copy");

  await app.page.click("#share-copy");
  await app.page.waitForFunction(() => document.getElementById("share-copy").textContent !== "Copiar");
  assert.equal(await label(), "Copiado");
  assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), SHARE_URL);
  await app.page.clock.runFor(1000);
  await app.page.click("#share-copy");
  await app.page.waitForFunction(() => navigator.clipboard.readText().then(Boolean));
  await app.page.clock.runFor(1500);
  assert.equal(await label(), "Copiar", "1,500 ms after the second click");

  await app.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
  });
  await app.page.click("#share-copy");
  await app.page.waitForFunction(() => document.getElementById("share-copy").textContent !== "Copiar");
  assert.equal(await label(), "No se pudo copiar");
  assert.equal(await app.page.locator("#share-copy").isDisabled(), false);
  await app.page.clock.runFor(1500);
  assert.equal(await label(), "Copiar");
});

test("late answers for an analysis the user has left are dropped", async (t) => {
  const app = await openHistory(t, {
    list_history: ok({ items: [item("a1"), item("a2")], next_cursor: null }),
    get_analysis_detail: hold(),
    get_share_status: hold(),
    create_share_link: hold(),
  });
  const open = async (id) => {
    await app.page.click('.nav-tab:text-is("Historial")');
    await app.settled();
    await app.page.click(`.history-row[data-id="${id}"]`);
  };

  // Detail answers out of order.
  await open("a1");
  await open("a2");
  const [d1, d2] = await app.waitForCalls("get_analysis_detail", 2);
  assert.deepEqual([d1.args, d2.args], [{ id: "a1" }, { id: "a2" }]);
  await app.settle(d2.index, ok(detail({ id: "a2", primary_error: "segundo" })));
  const [s2] = await app.waitForCalls("get_share_status");
  await app.settle(d1.index, ok(detail({ id: "a1", primary_error: "primero" })));
  await app.settled();
  assert.equal(await app.text("#history-detail-title"), "segundo");
  assert.equal((await app.calls("get_share_status")).length, 1, "no share check for the left analysis");
  await app.settle(s2.index, ok({ shared: false, url: null }));
  await app.settled();
  assert.equal(await app.hidden("#history-detail-loading"), true);

  // A create for a2 answered after a1 has been opened must not paint a2's link over a1.
  await app.page.click("#share-create");
  const create = (await app.calls("create_share_link")).at(-1);
  await open("a1");
  const d3 = (await app.waitForCalls("get_analysis_detail", 3)).at(-1);
  await app.settle(d3.index, ok(detail({ id: "a1", primary_error: "primero" })));
  const s3 = (await app.waitForCalls("get_share_status", 2)).at(-1);
  await app.settle(create.index, ok("https://corvantiquell.example/s/a2"));
  await app.settled();
  assert.deepEqual(await shareDisplay(app), { status: "Comprobando estado de compartir…", url: null,
    create: false, revoke: false, error: ["", false] });
  assert.equal(await app.page.locator("#share-create").isDisabled(), false);
  await app.settle(s3.index, ok({ shared: false, url: null }));
  await app.settled();
  assert.deepEqual((await shareDisplay(app)).url, null);
  assert.equal(await app.text("#history-detail-title"), "primero");
});
