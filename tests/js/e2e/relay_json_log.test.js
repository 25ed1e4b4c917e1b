'use strict';
// A relay started with --log-format json writes one JSON object a line on
// standard error, and a refused session's line carries its reason and
// address as fields of their own.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { makeTokenFile } = require('../helpers/token_file');
const { waitUntil } = require('../helpers/wait');

describe('a relay logging JSON lines', { timeout: 60000 }, () => {
  let relay;
  let host;
  let tokens;
  before(async () => {
    tokens = makeTokenFile('relay-json-log-', 'lab:the-token\n');
    ({ relay, host } = await startRelayAndHost(['--token-file', tokens.file, '--log-format=json'], { log: 'info' }, {
      env: { TOLVANE_LOG: 'tolvane::relay=info' },
    }));
  });
  after(async () => {
    await stopRelayAndHost({ relay, host });
    tokens?.remove();
  });

  // Every complete line so far, parsed: one that is not JSON fails the test.
  const records = () =>
    relay.stderrText
      .split('\n')
      .slice(0, -1)
      .map((line) => {
        try {
          return JSON.parse(line);
        } catch (e) {
          assert.fail(`not a JSON line: ${JSON.stringify(line)}\n${relay.stderrText}`);
        }
      });

  it('writes every line as an object with time, level, logger and message', () => {
    const all = records();
    assert.ok(all.some((r) => r.message.startsWith('relay ') && r.message.includes(' listening on ')), relay.stderrText);
    for (const r of all) {
      assert.match(r.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(['error', 'warn', 'info', 'debug', 'trace'].includes(r.level), r.level);
      assert.equal(r.logger, 'tolvane::relay');
      assert.equal(typeof r.message, 'string');
    }
  });

  for (const { name, query, reason } of [
    { name: 'no token', query: '', reason: 'no token (401)' },
    { name: 'a wrong token', query: '?token=the-tokeN', reason: 'wrong token (403)' },
  ]) {
    it(`gives a refusal for ${name} its reason and address as fields`, async () => {
      const refusalsOf = () => records().filter((r) => r.reason === reason);
      const before = refusalsOf().length;
      const client = `refused-${query.length}`;
      await host.create(client, relay.url + query, relay.certHash);
      await waitUntil(() => refusalsOf().length > before, { timeoutMs: 8000, what: `a "${reason}" line:\n${relay.stderrText}` });
      await host.shutdown(client);
      const line = refusalsOf().at(-1);
      assert.equal(line.level, 'warn');
      assert.match(line.address, /^127\.0\.0\.1:\d+$/);
      // A client's retries may fall within the line throttle's interval.
      const held = line.suppressed === undefined ? '' : `; ${line.suppressed} earlier refusal${line.suppressed === 1 ? '' : 's'} suppressed`;
      assert.equal(line.message, `refusing session from ${line.address}: ${reason}${held}`);
      assert.ok(!relay.stderrText.includes('the-token'), 'the token stays out of the log');
    });
  }
});
