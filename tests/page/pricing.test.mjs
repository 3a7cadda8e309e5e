// Plans and checkout view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, fail, hold } from "./harness.mjs";

useBrowser();

const CORE_PLANS = [
  { id: "free", name: "Free", price_cents: 0, currency: "eur", features: [
    "2 análisis por día", "Diagnóstico E01–E50 con IA", "Historial personal completo",
    "Dashboard de estadísticas", "Regla cognitiva + micro-ejercicio"] },
  { id: "pro", name: "Pro", price_cents: 499, currency: "eur", features: [
    "Análisis ilimitados", "Todo lo de Free", "Análisis de sesión completa (3-5 clips)",
    "Export PDF del diagnóstico", "Soporte prioritario", "Acceso anticipado a nuevas funciones"] },
];
const CHECKOUT_URL = "https://checkout.stripe.com/c/pay/cs_test_a1#fid=x";

async function openPricing(t, answers = {}, options = {}) {
  const app = await openApp(t, { ...options, answers: { get_session_status: ok(true), ...answers } });
  await app.waitForCalls("get_capture_status");
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  return app;
}

const cards = (app) =>
  app.page.$$eval("#pricing-plans > *", (els) => els.map((el) => {
    if (el.tagName === "BUTTON") return [el.type, el.id, el.className, el.textContent];
    const price = el.querySelector(".pricing-plan-price");
    return [
      el.querySelector(".pricing-plan-name").textContent,
      price.firstChild.textContent,
      price.querySelector(".pricing-plan-price-period")?.textContent ?? null,
      [...el.querySelectorAll(".pricing-plan-features > li")].map((li) => li.textContent),
    ];
  }));
const status = async (app) =>
  [await app.text("#checkout-status"), await app.page.getAttribute("#checkout-status", "class")];

test("plans: cards in order, prices for es-ES, one checkout button, three states", async (t) => {
  const app = await openPricing(t, { get_pricing_plans: hold() });
  const call = (await app.calls("get_pricing_plans"))[0];
  assert.equal(call.args, null);
  assert.equal(await app.hidden("#pricing-loading"), false);
  assert.equal(await app.hidden("#pricing-plans"), true);
  await app.settle(call.index, ok(CORE_PLANS));
  await app.settled();
  assert.equal(await app.hidden("#pricing-loading"), true);
  assert.deepEqual(await cards(app), [
    ["Free", "Gratis", null, CORE_PLANS[0].features],
    ["Pro", "4,99\u00a0€", "/mes", CORE_PLANS[1].features],
    ["button", "start-checkout", "btn btn-primary btn-block pricing-checkout", "Actualizar a Pro"],
  ]);

  const plan = (name, price_cents, currency) => ({ id: name, name, price_cents, currency, features: [] });
  await app.setAnswer("get_pricing_plans", ok([
    plan("<b>usd</b>", 1000, "usd"), plan("upper", 499, "EUR"), plan("unknown", 250, "xyz"),
    plan("bad", 499, "euro"), plan("empty", 1, ""),
  ]));
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.deepEqual((await cards(app)).slice(0, -1).map(([name, price, period]) => [name, price, period]), [
    ["<b>usd</b>", "10,00\u00a0US$", "/mes"],
    ["upper", "4,99\u00a0€", "/mes"],
    ["unknown", "2,50\u00a0XYZ", "/mes"],
    ["bad", "4.99 euro", "/mes"],
    ["empty", "0.01 ", "/mes"],
  ]);

  await app.setAnswer("get_pricing_plans", ok([]));
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.deepEqual(await cards(app), [
    ["button", "start-checkout", "btn btn-primary btn-block pricing-checkout", "Actualizar a Pro"]]);

  await app.setAnswer("get_pricing_plans", fail("UNAUTHENTICATED: x"));
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.equal(await app.text("#pricing-error-text"), "No se pudieron cargar los planes: UNAUTHENTICATED: x");
  assert.equal(await app.hidden("#pricing-error"), false);
  assert.equal(await app.hidden("#pricing-plans"), true);
  await app.setAnswer("get_pricing_plans", ok(CORE_PLANS));
  await app.page.click("#pricing-retry");
  await app.settled();
  assert.equal(await app.hidden("#pricing-error"), true);
  assert.equal((await cards(app)).length, 3);
});

test("checkout: busy button, the window asked for with its settings, status emptied", async (t) => {
  const app = await openPricing(t, { get_pricing_plans: ok(CORE_PLANS), start_checkout: hold(), createWindow: ok(null) });
  await app.page.click("#start-checkout");
  const call = (await app.calls("start_checkout"))[0];
  assert.equal(call.args, null);
  assert.deepEqual(await status(app), ["Abriendo pago…", "form-status"]);
  assert.equal(await app.page.locator("#start-checkout").isDisabled(), true);
  await app.settle(call.index, ok(CHECKOUT_URL));
  await app.settled();
  assert.deepEqual((await app.calls("createWindow")).map((c) => c.args), [{
    label: "checkout",
    options: { url: CHECKOUT_URL, title: "Pago — Corvantiquell Pro", width: 480, height: 720 },
  }]);
  assert.deepEqual(await status(app), ["", "form-status"]);
  assert.equal(await app.page.locator("#start-checkout").isDisabled(), false);

  // A refused window (label in use) shows nothing on the page.
  await app.setAnswer("start_checkout", ok(CHECKOUT_URL));
  await app.setAnswer("createWindow", fail("la ventana checkout ya existe"));
  await app.page.click("#start-checkout");
  await app.settled();
  assert.equal((await app.calls("createWindow")).length, 2);
  assert.deepEqual(await status(app), ["", "form-status"]);
  assert.deepEqual(app.pageErrors, []);
});

test("checkout failures: coded texts, no window facility, non-web addresses, status kept across shows", async (t) => {
  const cases = [
    [fail("NO_PRICE_ID: falta precio"), "El plan Pro todavía no está disponible para comprar."],
    [fail("UNAUTHORIZED: caducada"), "Tu sesión ha caducado. Cierra la app y vuelve a entrar."],
    [fail("RATE_LIMITED: espera"), "Demasiados intentos seguidos. Espera un momento."],
    [fail("STRIPE_ERROR: x"), "No se pudo iniciar el pago. Vuelve a intentarlo."],
    [fail("UNAUTHENTICATED: no hay sesión de usuario"),
      "No se pudo abrir el pago: UNAUTHENTICATED: no hay sesión de usuario"],
    [fail("no se pudo contactar con el backend: x"), "No se pudo abrir el pago: no se pudo contactar con el backend: x"],
    [ok("javascript:alert(1)"), "No se pudo abrir la ventana de pago."],
    [ok("file:///etc/passwd"), "No se pudo abrir la ventana de pago."],
    [ok("checkout.stripe.com/c"), "No se pudo abrir la ventana de pago."],
  ];
  const app = await openPricing(t, { get_pricing_plans: ok(CORE_PLANS), createWindow: ok(null) });
  for (const [answer, shown] of cases) {
    await app.setAnswer("start_checkout", answer);
    await app.page.click("#start-checkout");
    await app.settled();
    assert.deepEqual(await status(app), [shown, "form-status is-error"], JSON.stringify(answer));
    assert.equal(await app.page.locator("#start-checkout").isDisabled(), false);
  }
  assert.deepEqual(await app.calls("createWindow"), []);

  await app.page.click('.nav-tab:text-is("Panel")');
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.deepEqual(await status(app), ["No se pudo abrir la ventana de pago.", "form-status is-error"]);
  await app.setAnswer("start_checkout", hold());
  await app.page.click("#start-checkout");
  assert.deepEqual(await status(app), ["Abriendo pago…", "form-status"]);
  // Showing the view again during the call rebuilds the button, enabled.
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.equal(await app.page.locator("#start-checkout").isDisabled(), false);

  const bare = await openPricing(t, { get_pricing_plans: ok(CORE_PLANS), start_checkout: ok(CHECKOUT_URL) },
    { withCreateWindow: false });
  await bare.page.click("#start-checkout");
  await bare.settled();
  assert.deepEqual(await status(bare), ["No se pudo abrir la ventana de pago.", "form-status is-error"]);
});
