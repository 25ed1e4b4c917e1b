'use strict';
// What every browser suite starts with. It runs in its private network
// namespace or says why it cannot, and a browser it launches at the test
// page is closed with the page server after the suite.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { runIsolated } = require('./netns');

// Runs `defineTests` in the isolated re-run of `file`; where that cannot be
// had, one test named `title` is skipped, or fails where CI requires it,
// since there a skipped interop test would pass unnoticed.
function isolatedSuite(file, title, defineTests, { timeoutMs } = {}) {
  const mode = runIsolated(file, { timeoutMs });
  if (mode.skip && process.env.TOLVANE_INTEROP_REQUIRED === '1') {
    test(title, () => assert.fail(`required but cannot run: ${mode.skip}`));
  } else if (mode.skip) {
    test(title, { skip: mode.skip }, () => {});
  } else if (mode.isolated) {
    defineTests();
  }
}

// In the current describe: before its tests, serves the test page (and the
// routes `files()` returns) and has
// the browser `launch(url)` returns attach to it within `attachMs` (the
// browser's `outputName` tail is added to the error if it does not); after
// them, closes both and removes the profile unless
// TOLVANE_INTEROP_KEEP_PROFILE=1 keeps it (and the net log) for a look.
function browserPage({ found, missing, launch, attachMs, outputName, files = () => ({}) }) {
  const { PageServer } = require('./page_server');
  let server;
  let browser;
  let page;
  before(async () => {
    assert.ok(found(), missing);
    server = await new PageServer({ files: files() }).listen();
    browser = launch(server.url);
    try {
      page = await server.attach(attachMs);
    } catch (err) {
      err.message += `\n${outputName} (tail):\n${browser.stderr.slice(-4000)}`;
      throw err;
    }
  });
  after(async () => {
    await server?.close();
    await browser?.close();
    if (process.env.TOLVANE_INTEROP_KEEP_PROFILE === '1') process.stderr.write(`interop: profile kept in ${browser?.userDataDir}\n`);
    else browser?.removeProfile();
  });
  return { server: () => server, browser: () => browser, page: () => page };
}

module.exports = { isolatedSuite, browserPage };
