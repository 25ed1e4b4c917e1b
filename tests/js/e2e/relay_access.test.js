'use strict';
// A relay started with --token-file: the CONNECT without a token is refused
// with 401, with a wrong one with 403, before the session exists; the token
// never shows in the relay's log; SIGHUP rereads the file and keeps the old
// tokens when the new file is unusable.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { makeTokenFile } = require('../helpers/token_file');
const { waitUntil } = require('../helpers/wait');
const { readMetrics } = require('../helpers/metrics');

describe('a relay that requires tokens', { timeout: 60000 }, () => {
  let relay;
  let host;
  let tokens;
  let tokenFile;
  before(async () => {
    tokens = makeTokenFile('relay-tokens-', '# who may join\nfirst-token\nsecond-token\n');
    tokenFile = tokens.file;
    ({ relay, host } = await startRelayAndHost(['--token-file', tokenFile, '--metrics', '127.0.0.1:0'], { log: 'info' }, {
      env: { TOLVANE_LOG: 'tolvane::relay=info' },
    }));
  });
  after(async () => {
    await stopRelayAndHost({ relay, host });
    tokens?.remove();
  });

  const refusal = (status) => (r) => r.message.includes(`Connection failed: refused with status ${status}`);
  // Waits for one refusal more than have been logged so far.
  const nextRefusal = (status) => {
    const seen = host.log.find(refusal(status)).length;
    return () => host.log.waitForCount(refusal(status), seen + 1, { timeoutMs: 8000 });
  };

  const refusalLines = (reason) => relay.stderrText.split('\n').filter((l) => /WARN tolvane::relay\] refusing session from 127\.0\.0\.1:\d+: /.test(l) && l.includes(reason)).length;
  for (const { name, query, status, reason } of [
    { name: 'no token', query: '', status: 401, reason: 'no token (401)' },
    { name: 'an empty token', query: '?token=', status: 401, reason: 'no token (401)' },
    { name: 'a wrong token', query: '?token=first-tokeN', status: 403, reason: 'wrong token (403)' },
    { name: 'a prefix of a token', query: '?token=first', status: 403, reason: 'wrong token (403)' },
  ]) {
    it(`refuses a session with ${name} (${status}) and logs the refusal`, async () => {
      const client = `refused-${status}-${query.length}`;
      const refused = nextRefusal(status);
      const linesBefore = refusalLines(reason);
      await host.create(client, relay.url + query, relay.certHash);
      await refused();
      await waitUntil(() => refusalLines(reason) > linesBefore, { timeoutMs: 5000, what: `a refusal line "${reason}":\n${relay.stderrText}` });
      const s = await host.snapshot(client);
      assert.equal(s.status, 0);
      await host.shutdown(client);
    });
  }

  it('admits a session with a token and keeps the token out of the log', async () => {
    await host.create('good', `${relay.url}link?room=7&token=second-token`, relay.certHash);
    await waitUntil(async () => (await host.snapshot('good')).status === 2, { timeoutMs: 8000, what: 'registered' });
    await waitUntil(() => relay.stderrText.includes('path /link?room=***&token=***'), {
      timeoutMs: 5000,
      what: `the session's path, redacted, in the relay's log:\n${relay.stderrText}`,
    });
    assert.ok(!relay.stderrText.includes('second-token'), relay.stderrText);
    const m = await readMetrics(relay);
    assert.ok(m['tolvane_relay_sessions_refused_total{reason="no_token"}'] >= 2, JSON.stringify(m));
    assert.ok(m['tolvane_relay_sessions_refused_total{reason="wrong_token"}'] >= 2, JSON.stringify(m));
    assert.equal(m.tolvane_relay_registrations_total, 1);
  });

  it('rereads the token file on SIGHUP, keeping the old tokens when the new file is unusable and ending the sessions of withdrawn ones', async () => {
    fs.writeFileSync(tokenFile, '\n# nothing yet\n');
    relay.proc.kill('SIGHUP');
    await waitUntil(() => relay.stderrText.includes(`SIGHUP: keeping the previous tokens: token file ${tokenFile}: holds no token`), {
      timeoutMs: 5000,
      what: 'the refusal of the empty token file',
    });
    await host.create('still-first', `${relay.url}?token=first-token`, relay.certHash);
    await waitUntil(async () => (await host.snapshot('still-first')).status === 2, { timeoutMs: 8000, what: 'old token accepted' });

    // first-token goes: its session ends; second-token stays, and so does its session.
    const withdrawnBefore = relay.stderrText.split('its token was withdrawn').length;
    fs.writeFileSync(tokenFile, 'lab-team:third-token\nsecond-token\n');
    relay.proc.kill('SIGHUP');
    await waitUntil(() => relay.stderrText.includes(`SIGHUP: 2 tokens read from ${tokenFile}`), { timeoutMs: 5000, what: 'reload' });
    await waitUntil(async () => (await host.snapshot('still-first')).status !== 2, {
      timeoutMs: 5000,
      what: 'the session of the withdrawn token ended',
    });
    assert.equal(relay.stderrText.split('its token was withdrawn').length, withdrawnBefore + 1, relay.stderrText);
    await host.create('third', `${relay.url}?token=third-token`, relay.certHash);
    await waitUntil(async () => (await host.snapshot('third')).status === 2, { timeoutMs: 8000, what: 'new token accepted' });
    const refused = nextRefusal(403);
    await host.create('first-again', `${relay.url}?token=first-token`, relay.certHash);
    await refused();
    assert.equal((await host.snapshot('good')).status, 2, 'a session whose token stays stays up');
    const m = await readMetrics(relay);
    assert.equal(m['tolvane_relay_sessions_admitted_total{token="lab-team"}'], 1, JSON.stringify(m));
    assert.ok(!relay.stderrText.includes('third-token'), 'the named token is not logged either');
    await host.shutdown('still-first');
  });
});

describe('a relay left at its default log level', { timeout: 30000 }, () => {
  it('logs refused sessions and keeps info lines out', async () => {
    const tokens = makeTokenFile('relay-tokens-', 'only-token\n');
    const relay = await startRelay(['--token-file', tokens.file], { env: { TOLVANE_LOG: undefined } });
    const host = await ClientHost.start({ log: 'info' });
    try {
      await host.create('no-token', relay.url, relay.certHash);
      await waitUntil(() => /WARN tolvane::relay\] refusing session from 127\.0\.0\.1:\d+: no token \(401\)/.test(relay.stderrText), {
        timeoutMs: 8000,
        what: `the refusal in the log:\n${relay.stderrText}`,
      });
      assert.ok(!relay.stderrText.includes(' INFO '), relay.stderrText);
    } finally {
      await host.close();
      await relay.stop();
      tokens.remove();
    }
  });
});

describe('a relay without --token-file', () => {
  it('says at start that anyone may join', async () => {
    const relay = await startRelay([]);
    try {
      await waitUntil(() => relay.stderrText.includes('open relay: no --token-file'), { timeoutMs: 5000, what: relay.stderrText });
    } finally {
      await relay.stop();
    }
  });
});
