// Fixture page for the window tests: exercises the bridge and reports each result as one line.
const report = (line) => window.cqShell.invoke("report", { line });
const outcome = async (p) => {
  try {
    return "ok:" + JSON.stringify(await p);
  } catch (e) {
    return "err:" + typeof e + ":" + e;
  }
};

await report("bridge:" + typeof window.cqShell + ":" + Object.isFrozen(window.cqShell));
await report("echo:" + (await outcome(cqShell.invoke("echo", { s: "ñ—", n: 7, l: [1, null] }))));
await report("fail:" + (await outcome(cqShell.invoke("fail", { text: "UNAUTHENTICATED: no hay" }))));
await report("unknown:" + (await outcome(cqShell.invoke("Echo "))));
await report("sync:" + (await outcome(cqShell.invoke("get_pricing_plans"))));
await report("refused:" + (await outcome(cqShell.invoke("plugin:window|set_title", { title: "x" }))));
await report("badargs:" + (await outcome(cqShell.invoke("echo", 5))));

let resolveEvent;
const gotEvent = new Promise((r) => (resolveEvent = r));
const unlisten = await cqShell.listen("probe-event", (e) => resolveEvent(e));
await cqShell.invoke("emit", { event: "probe-event", payload: { n: 1, t: "á" } });
const e = await gotEvent;
await report("event:" + JSON.stringify(e));
unlisten();

const missing = await fetch("/nope.js");
await report("notfound:" + missing.status);
const css = await fetch("/style.css");
await report("css:" + css.headers.get("content-type") + ":" + (await css.text()).length);

await report("file-window:" + (await outcome(cqShell.createWindow("checkout", { url: "file:///etc/passwd" }))));
const cfg = await cqShell.invoke("probe_config");
if (cfg.childUrl) {
  await report("child:" + (await outcome(cqShell.createWindow("checkout", {
    url: cfg.childUrl, title: "Checkout", width: 500, height: 400 }))));
}
await report("dialog:" + (await outcome(cqShell.dialog.open({ filters: "x" }))));
// A ping from the core: the first one asks again for the (hidden) checkout window.
let pings = 0;
await cqShell.listen("ping", async (e) => {
  pings += 1;
  if (cfg.childUrl && pings === 1) {
    await report("reopen:" + (await outcome(cqShell.createWindow("checkout", {
      url: cfg.childUrl + "?again=1", title: "Checkout 2", width: 520, height: 420 }))));
  }
  await report("pong:" + pings + ":" + e.payload.from);
});
if (cfg.dialog) {
  outcome(cqShell.dialog.open({ filters: [{ name: "Vídeo", extensions: ["mp4"] }] }))
    .then((r) => report("picked:" + r));
}
await report("done");
// The main view stays on the app's origin: neither of these may leave it.
if (cfg.childUrl) {
  window.open(cfg.childUrl.replace("/child", "/popup"));
  window.location.assign(cfg.childUrl.replace("/child", "/escape"));
}
