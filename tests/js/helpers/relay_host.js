'use strict';
// The pair most end-to-end suites start with: a reference relay and a child
// process that hosts clients of it, stopped again client side first.
const { startRelay } = require('./relay');
const { ClientHost } = require('./child');

// `relayArgs` and `relayOptions` as startRelay takes them, `hostOptions` as
// ClientHost.start. A host that fails to start takes the relay down with it,
// since no after() hook would know of that relay.
async function startRelayAndHost(relayArgs = [], hostOptions = {}, relayOptions = {}) {
  const relay = await startRelay(relayArgs, relayOptions);
  try {
    return { relay, host: await ClientHost.start(hostOptions) };
  } catch (err) {
    await relay.stop();
    throw err;
  }
}

// Either may be missing when the before() hook failed part way.
async function stopRelayAndHost({ relay, host }) {
  await host?.close();
  await relay?.stop();
}

module.exports = { startRelayAndHost, stopRelayAndHost };
