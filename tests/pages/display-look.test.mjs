// How the display page looks at a television's and a tablet's size: every
// style playing, the idle view and an idle error, the controls and a notice,
// written to tests/pages/artifacts/ to be looked at, and the layout rules
// that the pictures show checked from the boxes the browser laid out.
// Run by tests/e2e/test_pages_display.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import * as H from "./display-lib/harness.mjs";

let server, fx, browser, pageURL;
H.sharedRig((rig) => ({ server, fx, browser, pageURL } = rig));

const SIZES = { tv: { width: 1920, height: 1080 }, tablet: { width: 820, height: 1180 } };
const STYLES = [
  ["classic-top", { style: "classic", art: "top" }],
  ["classic-side", { style: "classic", art: "side" }],
  ["classic-off", { style: "classic", art: "off" }],
  ["record", { style: "sleeve" }],
  ["turntable", { style: "vinyl" }],
  ["cassette", { style: "cassette" }],
];
const SONG = {
  title: "Blue in Green", artist: "Miles Davis", album: "Kind of Blue", duration: 337, position: 121,
  track_number: 3, track_count: 5, zone: "Living Room", volume: 35,
};
const LONG = "So What (Take 3, Alternate, with the Studio Talk Before and After)";

// The server's /events is not part of the feed fixture: its 404 is the
// expected answer of an older server, which the page meets by polling.
const expected = (e) => e.text.startsWith("Failed to load resource") && new URL(e.url || "http://x/").pathname === "/events";

async function open(size, settings, feedObject) {
  await fx.reset();
  await fx.now(feedObject);
  const page = await H.newPage(browser, SIZES[size]);
  await H.openWithSettings(page, pageURL, { feed: fx.host, ...settings });
  return page;
}

// Waits until the fonts, the cover and a style's first frames are in, so a
// picture shows the page at rest.
async function settle(page, settings) {
  await page.evaluate(() => document.fonts.ready);
  if (!settings.style || settings.style === "classic") {
    if (settings.art !== "off") {
      await H.waitFor(() => page.$eval("#cover", (i) => i.complete && i.naturalWidth > 0 && !i.classList.contains("gone")),
        "the cover", 8000);
    }
  } else {
    await H.waitFor(() => page.$eval(`#deck [data-style="${settings.style}"]`, (s) => s.dataset.changing === "0"),
      "the style's first frame", 8000);
  }
  await H.sleep(900);
}

const box = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
});
// The picture as drawn: the cover image, or a style's plan box.
const picture = (page, style) => box(page, style && style !== "classic" ? `#deck [data-style="${style}"]` : "#cover");
// The text as drawn: from the top of the title's letters to the bottom of the second line's.
async function textBlock(page) {
  const t = await box(page, "#title .track > span");
  const s = await box(page, "#subtitle");
  return { top: t.top, bottom: s.bottom, left: t.left, right: t.right };
}

describe("screenshots", () => {
  for (const [size, viewport] of Object.entries(SIZES)) {
    for (const [name, settings] of STYLES) {
      test(`${name} playing at ${viewport.width}x${viewport.height}`, async () => {
        const page = await open(size, settings, H.feed({ ...SONG, artwork_url: fx.url + "/artwork?id=teal" }));
        await H.waitFor(async () => (await H.view(page)) === "play", "the playing view");
        await settle(page, settings);
        await H.screenshot(page, `look-${size}-${name}`);

        const top = await box(page, "#top");
        const text = await textBlock(page);
        if (settings.style === "classic") {
          // The lifted dot stands over its place from the first picture on, not gliding in from the left.
          const offPlace = () => page.$eval("#dots", (d) => {
            const at = d.querySelector("#dot-row i.at").getBoundingClientRect(), l = d.querySelector("#lifted").getBoundingClientRect();
            return Math.abs((at.left + at.right) / 2 - (l.left + l.right) / 2);
          });
          // A late reflow (the font arriving on a busy machine) may still move the
          // row a few pixels; a glide in from the left edge is tens of pixels.
          const first = await offPlace();
          assert.ok(first < 28, `the lifted dot is ${first.toFixed(1)} px off its place`);
          await H.waitFor(async () => (await offPlace()) < 2, "the lifted dot over its place", 3000);
        }
        if (settings.art !== "off") {
          const pic = await picture(page, settings.style);
          assert.ok(pic.top >= top.bottom + 8, `${name}: the picture keeps a margin from the top line`);
          const under = await page.$eval("#play", (p) => p.classList.contains("deck-under") ||
            p.classList.contains("art-top") || (p.classList.contains("art-side") && p.classList.contains("tall")));
          if (under) {
            // One group: the text follows the picture without an empty band.
            const gap = text.top - pic.bottom;
            assert.ok(gap >= 0 && gap < 0.06 * viewport.height, `${name}: ${gap.toFixed(0)} px between picture and text`);
            const mid = (r) => (r.left + r.right) / 2;
            if (settings.art === "side") {
              assert.ok(Math.abs(pic.left - text.left) < 4, `${name}: text and cover keep to the same left edge`);
            } else {
              assert.ok(Math.abs(mid(pic) - mid(text)) < 4 || text.right - text.left > pic.width - 4,
                `${name}: text and picture are centred alike`);
            }
          }
        } else {
          // Without a cover the text stands centred, as it does under a cover.
          const t = await box(page, "#texts");
          const mid = (t.top + t.bottom) / 2, stage = await box(page, "#stage");
          assert.ok(Math.abs(mid - (stage.top + stage.bottom) / 2) < 0.05 * viewport.height, "centred vertically");
          assert.equal(await page.$eval("#texts", (e) => getComputedStyle(e).textAlign), "center");
        }
        H.assertNoConsoleErrors(page, expected);
      });
    }

    test(`long lines fade at their edges at ${viewport.width}x${viewport.height}`, async () => {
      const settings = { style: "classic", art: "side" };
      const page = await open(size, settings, H.feed({ ...SONG, title: LONG, album: "", artwork_url: fx.url + "/artwork?id=teal" }));
      await H.waitFor(() => page.$eval("#title", (e) => e.classList.contains("scroll")), "a scrolling title");
      await settle(page, settings);
      await H.screenshot(page, `look-${size}-classic-side-scrolling`);
      const mask = await page.$eval("#title", (e) => {
        const c = getComputedStyle(e);
        return c.maskImage || c.webkitMaskImage || "";
      });
      assert.match(mask, /linear-gradient/, "a scrolling line fades at its edges");
      assert.equal(await page.$eval("#subtitle", (e) => getComputedStyle(e).webkitMaskImage || "none"), "none",
        "a line that stays still is not faded");
      H.assertNoConsoleErrors(page, expected);
    });

    test(`idle, idle error and controls at ${viewport.width}x${viewport.height}`, async () => {
      const page = await open(size, {}, H.feed({ source: "none", state: "stopped" }));
      await H.waitFor(async () => (await H.view(page)) === "idle", "the idle view");
      await page.evaluate(() => document.fonts.ready);
      await H.screenshot(page, `look-${size}-idle`);
      assert.equal(await page.$eval("#idle", (e) => e.classList.contains("error")), false);
      const calm = await page.$eval("#idle-status", (e) => getComputedStyle(e).color);

      await fx.now(H.feed({ source: "plex", state: "not_running", error: "Plex token was rejected" }));
      await H.waitFor(async () => (await H.textOf(page, "#idle-status")) === "Plex token was rejected", "the error", 8000);
      await H.sleep(300);
      await H.screenshot(page, `look-${size}-idle-error`);
      assert.ok(await page.$eval("#idle", (e) => e.classList.contains("error")), "an error marks the idle view");
      const alarmed = await page.$eval("#idle-status", (e) => getComputedStyle(e).color);
      assert.notEqual(alarmed, calm, "an error does not look like Nothing playing");

      await fx.now(H.feed({ ...SONG, artwork_url: fx.url + "/artwork?id=teal" }));
      await H.waitFor(async () => (await H.view(page)) === "play", "the playing view", 8000);
      await settle(page, {});
      await page.mouse.move(300, 300);
      await page.mouse.move(340, 330);
      await H.waitFor(() => page.$eval("#controls", (c) => c.classList.contains("on")), "the controls");
      await H.sleep(300);
      await H.screenshot(page, `look-${size}-controls`);
      const vol = await box(page, "#vol");
      const bottom = await box(page, "#bottom");
      assert.ok(vol.bottom <= bottom.top + 1 || vol.top >= bottom.bottom - 1 ||
        (await page.$eval("#bottom", (b) => getComputedStyle(b).visibility === "hidden")),
      "the volume row and the progress line do not overlap");

      await fx.set("/control", { status: 400, body: { ok: false, error: "Nothing to control for a long while" } });
      await page.click("#ctl-play");
      await H.waitFor(() => page.$eval("#notice", (n) => n.classList.contains("on")), "a notice");
      await H.sleep(300);
      await H.screenshot(page, `look-${size}-notice`);
      const notice = await box(page, "#notice");
      const top = await box(page, "#top");
      assert.ok(notice.top >= top.bottom - 1, "the notice stands below the top line");
      H.assertNoConsoleErrors(page, (e) => expected(e) || (e.text.startsWith("Failed to load resource") && e.url.includes("/control")));
    });
  }
});
