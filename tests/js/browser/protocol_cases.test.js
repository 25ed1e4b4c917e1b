'use strict';
// The JavaScript copy of the relay protocol (lib/browser/protocol.js, used
// by the browser link and the test helpers) against the table of cases that
// the C++ codec is checked against too (tests/cpp/protocol/protocol_cases_test.cpp).
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const cases = require('../../cases/protocol_cases.json');

let p;
before(async () => {
  p = await import(path.join(__dirname, '..', '..', '..', 'lib', 'browser', 'protocol.js'));
});

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const patterned = (length) => Uint8Array.from({ length }, (_, i) => i % 251);

test('Register is byte-exact for every MAC of the table', () => {
  for (const c of cases.register) {
    const datagram = p.encodeRegister(c.mac);
    if (c.hex) assert.equal(hex(datagram), c.hex);
    if (c.text) assert.equal(hex(datagram), `00${Buffer.from(c.text).toString('hex')}`);
    if (c.length) assert.equal(datagram.length, c.length);
  }
});

test('Heartbeat is the fixed 21 bytes', () => {
  assert.equal(hex(p.encodeHeartbeat()), cases.heartbeat);
  assert.equal(p.encodeHeartbeat().length, 21);
});

test('the kind byte of each datagram', () => {
  for (const c of cases.datagramKind) assert.equal(p.datagramKind(fromHex(c.hex)), c.kind, c.hex);
});

test('Assigned answers: recognised, and their address read or refused', () => {
  for (const c of cases.assigned) {
    const body = c.hex !== undefined ? fromHex(c.hex) : new TextEncoder().encode(c.text);
    const got = p.parseAssigned(body);
    assert.deepEqual(got, { isAssigned: c.isAssigned, address: c.ip }, c.text ?? c.hex);
  }
});

test('frames split into whole and chunk datagrams with the right headers and ids', () => {
  for (const c of cases.split) {
    const frame = patterned(c.length);
    const splitter = new p.FrameSplitter(c.counter);
    const datagrams = splitter.split(frame);
    assert.equal(splitter.nextFrameId, c.nextCounter, `length ${c.length}`);
    const expected = c.datagrams ?? Array.from({ length: c.chunks.count }, (_, index) => ({
      id: c.chunks.id, index, count: c.chunks.count, payload: index === c.chunks.count - 1 ? c.chunks.lastPayload : 900,
    }));
    assert.equal(datagrams.length, expected.length, `length ${c.length}`);
    let offset = 0;
    expected.forEach((e, i) => {
      const d = datagrams[i];
      if (e.whole !== undefined) {
        assert.equal(d[0], 0x01);
        assert.equal(d.length, e.whole + 1);
        assert.deepEqual(d.subarray(1), frame);
        return;
      }
      assert.deepEqual(p.parseChunkHeader(d), { frameId: e.id, index: e.index, count: e.count }, `length ${c.length} chunk ${i}`);
      assert.equal(d.length, 5 + e.payload);
      assert.deepEqual(d.subarray(5), frame.subarray(offset, offset + e.payload));
      offset += e.payload;
    });
  }
  assert.equal(p.MAX_FRAME_SIZE, cases.maxFrameSize);
  assert.throws(() => p.splitFrame(new Uint8Array(cases.maxFrameSize + 1), 0), RangeError);
});

// Runs the steps of one reassembly case; returns the frames completed.
function reassemble(reassembler, steps) {
  const frames = [];
  const accept = (d) => {
    const frame = reassembler.acceptChunk(d);
    if (frame) frames.push(frame);
  };
  for (const step of steps) {
    if (step.raw !== undefined) {
      accept(fromHex(step.raw));
      continue;
    }
    const [first, last] = step.indexes ?? [step.index, step.index];
    const payload = step.payload !== undefined ? fromHex(step.payload) : new Uint8Array(step.payloadSize).fill(step.fill);
    for (let id = step.ids[0]; id <= step.ids[1]; id++) {
      for (let index = first; index <= last; index++) accept(p.encodeChunk({ frameId: id, index, count: step.count }, payload));
    }
  }
  return frames;
}

test('reassembly within the limits, case by case', () => {
  assert.deepEqual({ ...p.CLIENT_REASSEMBLY_LIMITS }, cases.clientLimits);
  for (const c of cases.reassembly) {
    const reassembler = new p.Reassembler(c.limits ?? cases.clientLimits);
    const frames = reassemble(reassembler, c.steps);
    if (c.frames) assert.deepEqual(frames.map(hex), c.frames, c.name);
    if (c.frameCount !== undefined) assert.equal(frames.length, c.frameCount, c.name);
    assert.deepEqual(
      { pendingFrames: reassembler.pendingFrames, pendingBytes: reassembler.pendingBytes, dropped: reassembler.droppedFrames },
      { pendingFrames: c.pendingFrames, pendingBytes: c.pendingBytes, dropped: c.dropped },
      c.name,
    );
  }
});
