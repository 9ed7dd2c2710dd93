// Debian's Firefox ESR for the browser suite, driven over WebDriver BiDi by puppeteer-core (the
// driver only: it never downloads a browser), with the unpacked extension installed as a
// temporary add-on, as a user loads it from about:debugging.
//
//   const firefox = await openFirefoxWithExtension();
//   const options = await firefox.newPage();
//   await firefox.open(options, firefox.url('options.html'));
//   ...
//   await firefox.close();
//
// Firefox names an add-on's pages moz-extension://UUID/, with a UUID it draws at install; the
// profile fixes it in advance so the suite can open the pages. It reports no navigation events
// for those pages over BiDi, so open() and reload() wait for the document themselves.
import fs from 'node:fs';

import puppeteer from 'puppeteer-core';

import { EXTENSION_DIR } from './murelin.mjs';

// The Firefox the suite drives; the runner sets MURELIN_FIREFOX only when one is installed.
export const FIREFOX = process.env.MURELIN_FIREFOX ?? '/usr/bin/firefox-esr';
export const HAVE_FIREFOX = fs.existsSync(FIREFOX);

// The add-on id from the manifest, and the UUID its pages get in the suite's profiles.
const ADDON_ID = 'extension@murelin';
const ADDON_UUID = '6d3c1f0a-8b2e-4f7d-9a51-0c4e2b7d9f36';

const WAIT_MS = 15000;

// Preferences that keep Firefox from starting traffic of its own towards outside hosts, on top of
// those puppeteer sets for automation.
const QUIET_PREFS = {
  'app.update.enabled': false,
  'browser.region.network.url': '',
  'browser.safebrowsing.downloads.remote.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'toolkit.telemetry.enabled': false,
};

// Polls check (a function run in the page) until it is true; evaluations that fail while the
// page is between documents count as false.
async function settle(page, check, what) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (await page.evaluate(check).catch(() => false)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`Firefox: ${what} within ${WAIT_MS} ms`);
}

// A headless Firefox with a fresh profile (puppeteer's, removed when it closes) and the
// extension installed. Certificate errors are accepted (every https site the suite's browser
// opens is one of its own). Resolves to { browser, url(file) (an address of the extension's
// pages), newPage(), open(page, url), reload(page), close() }.
export async function openFirefoxWithExtension() {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    // Lets the BiDi session open the add-on's own pages.
    args: ['-remote-allow-system-access'],
    acceptInsecureCerts: true,
    extraPrefsFirefox: { ...QUIET_PREFS, 'extensions.webextensions.uuids': JSON.stringify({ [ADDON_ID]: ADDON_UUID }) },
  });
  try {
    await browser.installExtension(EXTENSION_DIR);
  } catch (error) {
    await browser.close();
    throw error;
  }
  return {
    browser,
    url: (file) => `moz-extension://${ADDON_UUID}/${file}`,
    newPage: () => browser.newPage(),
    // Opens url in page and resolves once its document has loaded.
    async open(page, url) {
      page.goto(url, { timeout: 0 }).catch(() => {});
      await settle(page, new Function(`return location.href === ${JSON.stringify(url)} && document.readyState === 'complete';`),
        `${url} did not open`);
    },
    // Loads the page's document again and resolves once the new one has loaded.
    async reload(page) {
      await page.evaluate(() => {
        globalThis.murelinSuiteOldDocument = true;
        location.reload();
      });
      await settle(page, () => globalThis.murelinSuiteOldDocument === undefined && document.readyState === 'complete',
        'the page did not reload');
    },
    close: () => browser.close(),
  };
}
