'use strict';
// The pair most end-to-end suites start with: a reference relay and a child
// process that hosts clients of it, stopped again client side first.
const { before, after } = require('node:test');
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

// For a suite whose cases each start a relay of their own against one host:
// registers the hooks that start the host and stop it and every relay started
// through `startRelay`. `host` is set once the before() hook has run.
function hostWithRelayPerCase(hostOptions = {}) {
  const relays = [];
  const fixture = {
    host: null,
    async startRelay(relayArgs = [], relayOptions = {}) {
      const relay = await startRelay(relayArgs, relayOptions);
      relays.push(relay);
      return relay;
    },
  };
  before(async () => {
    fixture.host = await ClientHost.start(hostOptions);
  });
  after(async () => {
    await fixture.host?.close();
    await Promise.all(relays.map((r) => r.stop()));
  });
  return fixture;
}

module.exports = { startRelayAndHost, stopRelayAndHost, hostWithRelayPerCase };
