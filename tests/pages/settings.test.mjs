// The settings page in headless chromium against the real binary. The tests
// run in order on one page, as a user would: look, edit, save, move.
// Run by tests/e2e/test_pages_settings.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { answers, freePort, sleep, startServer, waitFor } from "./lib/server.mjs";
import { assertNoConsoleErrors, launchBrowser, newPage, screenshot, style } from "./lib/browser.mjs";

const TOKEN = "page-TOKEN-5e1c";
const LOCKED_NOTE = "Set by an environment variable or flag";
const DISPLAY = "<b>Den</b> & <i>co</i>";

let server, browser, page, platform;
// Failed loads that a test causes on purpose; any other console error fails the run.
const expected = [];

const css = (sel, prop) => style(page, sel, prop);
const text = (sel) => page.$eval(sel, (el) => el.textContent);
const waitText = (sel, want, timeout) =>
  waitFor(async () => (await text(sel).catch(() => null)) === want, `${sel} to read ${JSON.stringify(want)}`, timeout);
const settings = async (port = server.port) => (await fetch(`http://127.0.0.1:${port}/settings.json`)).json();

before(async () => {
  // The port comes from config.json so that it stays changeable; -no-roon and
  // -no-bonjour lock those two settings.
  server = await startServer({
    config: {
      config_version: 2, paused_timeout: 120, preferred_source: "recent", bonjour: true,
      roon: { enabled: true, core: "", zone: "" },
      plex: { enabled: false, server: "", token: TOKEN, player: "" },
    },
    port: await freePort(),
  });
  platform = (await settings()).platform;
  // A display whose name is markup.
  await fetch(server.url + "/now", { headers: { "X-Vantro-Display": `${DISPLAY};1.4.2;AA:BB:CC:DD:EE:FF;oled-128` } });

  browser = await launchBrowser({ colorScheme: "dark", permissions: ["clipboard-read", "clipboard-write"] });
  page = await newPage(browser);
  page.setDefaultTimeout(10000);
  await page.goto(server.url + "/settings");
  await waitFor(async () => (await text("#version")) !== "", "the version line");
});

after(async () => {
  try {
    if (page) {
      assertNoConsoleErrors(page, (e) => expected.some((allow) => allow(e)));
    }
    if (browser) assert.deepEqual(browser.outside, [], "requests to outside addresses");
  } finally {
    if (browser) await browser.close();
    if (server) await server.stop();
  }
});

describe("settings page", () => {
  test("loads with the version line, the values and the file paths", async () => {
    assert.equal(await page.title(), "Vantro Server \u00b7 Settings");
    assert.equal(await text("#version"), `v1.2.4 \u00b7 ${platform}`);
    assert.equal(await text("h1"), "Vantro Server");
    assert.equal(await text("#feed"), `Feed ${server.url}/now \u00b7 Browser display \u00b7 Copy feed URL`);
    assert.equal(await page.inputValue("[name=port]"), String(server.port));
    assert.equal(await page.inputValue("[name=preferred_source]"), "recent");
    assert.equal(await text("#paths"), `Settings: ${server.data}/config.json\nLog: ${server.data}/vantro-server.log`);
    assert.equal(await page.isChecked("[name=bonjour]"), false, "-no-bonjour shows as off");

    // A stored paused time outside the list is the first choice.
    assert.equal(await page.inputValue("[name=paused_timeout]"), "120");
    const choices = await page.$$eval("[name=paused_timeout] option", (os) => os.map((o) => o.textContent));
    assert.deepEqual(choices, ["120 seconds", "1 minute", "5 minutes", "15 minutes", "30 minutes", "1 hour", "Forever"]);

    // The stored token stays on the server.
    assert.equal(await page.inputValue("[name='plex.token']"), "");
    assert.equal(await page.getAttribute("[name='plex.token']", "placeholder"), "Saved (leave empty to keep it)");
    assert.ok(!(await page.content()).includes(TOKEN));
    assert.equal(await page.isDisabled("#save"), true, "nothing to save yet");
  });

  test("shows locked settings disabled with their note", async () => {
    assert.equal(await page.isDisabled("[name='roon.enabled']"), true);
    assert.equal(await page.isDisabled("[name=bonjour]"), true);
    assert.equal(await page.isDisabled("[name=port]"), false);
    assert.equal(await page.isDisabled("[name='plex.enabled']"), false);
    assert.equal(await text("#roon .note"), LOCKED_NOTE);
    assert.equal(await text(".check .note"), LOCKED_NOTE);
    assert.equal(await page.$$eval(".note", (ns) => ns.length), 2);
  });

  test("shows the sources off and their fields hidden", async () => {
    await waitText("#roon-status .text", "Off");
    await waitText("#plex-status .text", "Off");
    assert.equal(await text("#roon-state"), "Off");
    assert.equal(await text("#plex-state"), "Off");
    assert.equal(await page.isVisible("[name='roon.core']"), false);
    assert.equal(await page.isVisible("[name='plex.server']"), false);
  });

  test("shows server texts as text, never as markup", async () => {
    await waitFor(() => page.isVisible("#displays"), "the displays section");
    const cells = await page.$$eval("#display-rows td", (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(cells, [DISPLAY, "127.0.0.1", "oled 1.4.2", "online"]);
    assert.equal(await page.$$eval("#display-rows b, #display-rows i", (els) => els.length), 0);
  });

  test("status lines, playing notes and zone suggestions follow the server", async () => {
    const feedOf = (f) => ({ title: "", artist: "", state: "stopped", ...f });
    const cases = [
      {
        health: { sources: ["roon", "plex"], roon: "Connected to <Studio> Core", plex: "stopped" },
        sources: { roon: feedOf({ artist: "<b>Nils</b>", title: "Says & <i>", state: "playing" }), plex: feedOf({}) },
        zones: ["Kitchen", "<Den>"],
        roon: ["good", "Connected to <Studio> Core \u00b7 <b>Nils</b> \u2013 Says & <i> (playing)", "<b>Nils</b> \u2013 Says & <i>"],
        plex: ["good", "Connected \u00b7 nothing playing"],
      },
      {
        health: { sources: ["roon", "plex"], roon: "Looking for a Roon Core\u2026", plex: "paused" },
        sources: { roon: feedOf({ title: "Ignored", state: "playing" }), plex: feedOf({ title: "Song", state: "paused" }) },
        zones: [],
        roon: ["", "Looking for a Roon Core\u2026"],
        plex: ["good", "Connected \u00b7 Song (paused)", "Song"],
      },
      {
        health: { sources: ["roon", "plex"], roon: "Connected", plex: "Plex token was <rejected>" },
        sources: { roon: feedOf({}), plex: feedOf({ title: "Hidden" }) },
        zones: ["Kitchen"],
        roon: ["good", "Connected"],
        plex: ["bad", "Plex token was <rejected>"],
      },
    ];
    const json = (body) => ({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(body) });
    let now = cases[0];
    const targets = () => [{ id: "", label: "Auto", source: "", zone: "" },
      ...now.zones.map((z) => ({ id: "roon:" + z, label: z, source: "roon", state: "playing", zone: z })),
      { id: "plex", label: "Plex", source: "plex", state: "stopped", zone: "" }];
    await page.route("**/health", (r) => r.fulfill(json({ app: "Vantro Server", ok: true, ...now.health })));
    await page.route("**/sources", (r) => r.fulfill(json(now.sources)));
    await page.route("**/zones", (r) => r.fulfill(json({ targets: targets() })));

    const line = async (id) => page.$eval(id, (el) => [el.className.replace("status", "").trim(),
      el.querySelector(".text").textContent, ...Array.from(el.querySelectorAll("b"), (b) => b.textContent)]);
    try {
      for (now of cases) {
        await waitFor(async () => JSON.stringify(await line("#roon-status")) === JSON.stringify(now.roon) &&
          JSON.stringify(await line("#plex-status")) === JSON.stringify(now.plex),
        `status lines ${JSON.stringify([now.roon, now.plex])}`, 8000);
        assert.deepEqual(await page.$$eval("#roon-zones option", (os) => os.map((o) => o.value)), now.zones);
        assert.equal(await page.$$eval(".status i, #roon-zones *:not(option)", (els) => els.length), 0);
      }
      await screenshot(page, "settings-status");
    } finally {
      await page.unroute("**/health");
      await page.unroute("**/sources");
      await page.unroute("**/zones");
    }
    await waitText("#roon-status .text", "Off");
  });

  test("keeps a screenshot in both colour schemes", async () => {
    assert.equal(await css("body", "background-color"), "rgb(16, 17, 19)");
    assert.equal(await css("#roon .note", "color"), "rgb(255, 106, 51)");
    await screenshot(page, "settings-dark");
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await css("body", "background-color"), "rgb(233, 235, 238)");
    assert.equal(await css(".card", "background-color"), "rgb(246, 247, 249)");
    assert.equal(await css("#roon .note", "color"), "rgb(255, 90, 31)");
    await screenshot(page, "settings-light");
    await page.emulateMedia({ colorScheme: "dark" });
  });

  test("copies the feed address", async () => {
    await page.click("#feed button");
    await waitText("#feed button", "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), server.url + "/now");
  });

  test("a switch shows its fields; a refused save shows the server's message", async () => {
    await page.click("#plex .switch");
    assert.equal(await text("#plex-state"), "On");
    assert.equal(await page.isVisible("[name='plex.server']"), true);
    assert.equal(await page.isDisabled("#save"), false);
    // The browser itself reports the 400 answer in the console.
    expected.push((e) => /status of 400/.test(e.text) && e.url.endsWith("/settings"));
    await page.click("#save");
    await waitText("#message", "Plex needs both a server address and a token");
    assert.equal(await css("#message", "color"), "rgb(255, 90, 90)");
    assert.equal(await page.isDisabled("#save"), false);
    assert.equal((await settings()).settings.plex.enabled, false);

    await page.click("#plex .switch");
    assert.equal(await page.isVisible("[name='plex.server']"), false);
    assert.equal(await text("#message"), "", "editing clears the message");
  });

  test("saves a change that the server then reports, and keeps the untouched token", async () => {
    await page.selectOption("[name=paused_timeout]", "900");
    await page.selectOption("[name=preferred_source]", "plex");
    // Hold the request back to see the page wait for it.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/settings", async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      await held;
      await route.continue();
    });
    await page.click("#save");
    await waitText("#message", "Saving\u2026");
    assert.equal(await page.isDisabled("#save"), true);
    release();
    await waitText("#message", "Saved");
    await page.unroute("**/settings");
    assert.equal(await css("#message", "color"), "rgb(76, 195, 138)");
    assert.equal(await page.isDisabled("#save"), true);

    const doc = await settings();
    assert.equal(doc.settings.paused_timeout, 900);
    assert.equal(doc.settings.preferred_source, "plex");
    assert.equal(doc.settings.roon.enabled, false, "the locked value stays");
    assert.equal(doc.plex_token_set, true);
    const file = server.readConfig();
    assert.equal(file.plex.token, TOKEN);
    assert.equal(file.roon.enabled, true, "the file keeps its own value of a locked setting");
    assert.equal(file.paused_timeout, 900);
  });

  test("a typed token is sent once and then shows as saved", async () => {
    await page.click("#plex .switch");
    await page.fill("[name='plex.server']", "  127.0.0.1:9  ");
    await page.fill("[name='plex.token']", "  typed-token  ");
    await page.fill("[name='plex.player']", " Plexamp ");
    await page.click("#save");
    await waitText("#message", "Saved");
    assert.equal(await page.inputValue("[name='plex.token']"), "");
    assert.equal(await page.getAttribute("[name='plex.token']", "placeholder"), "Saved (leave empty to keep it)");
    const file = server.readConfig();
    assert.equal(file.plex.token, "typed-token", "texts are sent trimmed");
    assert.equal(file.plex.server, "127.0.0.1:9");
    assert.equal(file.plex.player, "Plexamp");
    // Plex now polls a closed loopback port: its line shows the error in the bad colour.
    await waitFor(async () => (await page.getAttribute("#plex-status", "class")).includes("bad"), "the Plex error line", 10000);
    assert.notEqual(await text("#plex-status .text"), "");
    await screenshot(page, "settings-plex-on");

    await page.click("#plex .switch");
    await page.click("#save");
    await waitText("#message", "Saved");
  });

  test("says so when the server cannot be reached", async () => {
    await page.selectOption("[name=preferred_source]", "roon");
    expected.push((e) => /ERR_FAILED/.test(e.text) && e.url.endsWith("/settings"));
    await page.route("**/settings", (route) =>
      route.request().method() === "POST" ? route.abort("failed") : route.continue());
    await page.click("#save");
    await waitText("#message", "Could not reach the server");
    assert.equal(await css("#message", "color"), "rgb(255, 90, 90)");
    assert.equal(await page.isDisabled("#save"), false);
    await page.unroute("**/settings");
    assert.equal((await settings()).settings.preferred_source, "plex");
  });

  test("moves to the new port after saving it and asks the old one nothing more", async () => {
    const oldPort = server.port;
    const newPort = await freePort();
    const newURL = `http://127.0.0.1:${newPort}/settings`;
    // What the page asks of the old port. Events of routed requests may come
    // out of order, so the browser's own start times say what came after the save's answer.
    const asked = [];
    const onRequest = (r) => {
      if (new URL(r.url()).port === String(oldPort)) asked.push(r);
    };
    page.on("request", onRequest);
    // The new page is held back for longer than a poll period: a page that
    // went on polling its old address would be seen doing so meanwhile.
    let movedAt = 0;
    await page.route(newURL, async (route) => {
      movedAt = movedAt || Date.now();
      await sleep(4000);
      await route.continue();
    });
    const settled = page.waitForResponse((r) => r.url() === `http://127.0.0.1:${newPort}/health`, { timeout: 30000 });
    try {
      await page.fill("[name=port]", String(newPort));
      const clicked = Date.now();
      await page.click("#save");
      await waitText("#message", `Saved. Moving to port ${newPort}\u2026`);
      await page.waitForURL(newURL, { timeout: 20000 });
      assert.ok(movedAt - clicked >= 1000, "the page waits before it moves");
      // Settled: the page on the new port has polled it.
      await settled;
    } finally {
      page.off("request", onRequest);
      await page.unroute(newURL);
    }
    const save = asked.find((r) => r.method() === "POST");
    assert.ok(save, "the save went to the old port");
    const answered = save.timing().startTime + save.timing().responseEnd;
    const late = asked.filter((r) => r !== save && r.timing().startTime >= answered)
      .map((r) => `${r.method()} ${new URL(r.url()).pathname}`);
    assert.deepEqual(late, [], "requests to the old port after the save's answer");
    await waitFor(async () => (await text("#version")) !== "", "the version line on the new port");
    assert.equal(await page.inputValue("[name=port]"), String(newPort));
    assert.equal(await page.inputValue("[name=preferred_source]"), "roon");
    assert.equal(server.readConfig().port, newPort);
    await waitFor(async () => !(await answers(oldPort, 300)), "the old port to close", 6000, 200);
  });
  test("a new Plex address asks for the token again", async () => {
    const port = Number(new URL(page.url()).port);
    const tokenField = "[name='plex.token']";
    assert.equal((await settings(port)).plex_token_set, true);
    assert.equal(await page.getAttribute(tokenField, "placeholder"), "Saved (leave empty to keep it)");
    await page.click("#plex .switch");
    const stored = await page.inputValue("[name='plex.server']");
    await page.fill("[name='plex.server']", "127.0.0.1:10");
    assert.equal(await page.getAttribute(tokenField, "placeholder"), "Paste your token");
    await page.fill("[name='plex.server']", stored);
    assert.equal(await page.getAttribute(tokenField, "placeholder"), "Saved (leave empty to keep it)");

    // With Plex on, the server refuses to move without the token.
    await page.fill("[name='plex.server']", "127.0.0.1:10");
    expected.push((e) => /status of 400/.test(e.text) && e.url.endsWith("/settings"));
    await page.click("#save");
    await waitText("#message", "Plex needs the token again for a new server address");
    assert.equal((await settings(port)).plex_token_set, true);

    // With Plex off, it moves and the token is gone; the page says so.
    await page.click("#plex .switch");
    await page.click("#save");
    await waitText("#message", "Saved");
    const doc = await settings(port);
    assert.equal(doc.settings.plex.server, "127.0.0.1:10");
    assert.equal(doc.plex_token_set, false);
    assert.equal(server.readConfig().plex.token, "");
    await waitFor(async () => (await page.getAttribute(tokenField, "placeholder")) === "Paste your token",
      "the token field to ask for a token");
  });
});
