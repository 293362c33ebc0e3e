// An independent libp2p peer on js-libp2p for the swarm, identify and
// request-response tests of our libp2p subset, and for the throughput
// benchmark. Every line it prints on stdout is one JSON object.
//
//   node swarm_peer.mjs listen [--agent TEXT] [--mode MODE] [--answer HEX]
//     listens on 127.0.0.1 with identify and identify push, prints
//     {"peer", "addrs"}, then one line per event: {"identify": {...}} when a
//     peer was identified, {"connection": "open"|"close", "peer"}, and
//     {"request": HEX} for each "/zarnu/0.1.0" request (one length-prefixed
//     message of opaque bytes). MODE says how it answers: "answer" (the
//     length-prefixed HEX, then its close; the default), "silent" (never),
//     "close" (drops the whole connection), "none" (does not serve the
//     protocol at all), "hold" (holds requests until --hold N have come,
//     default 2, then answers them last-first, each with a Response Error
//     whose desc is the hex of its own request), "empty" (a message of no
//     bytes), "unknown" (a Response of kind 15, which nobody knows), "big"
//     (the length of a message of --size BYTES, then that many zeros).
//     Commands on standard input, one JSON object a line:
//       {"cmd": "request", "addr": A, "hex": H}  dials A, sends H framed on a
//         new "/zarnu/0.1.0" stream, prints {"response": HEX} or {"error"}
//       {"cmd": "handle", "protocol": P}  serves P too (js then pushes
//         identify to its peers)
//       {"cmd": "connections"}  prints {"connections": N}
//     It ends when standard input closes.
//   node swarm_peer.mjs bench-sink
//     serves "/bench/1.0.0": reads to the end, then closes and exits after
//     that one stream; prints {"peer", "addrs"}
//   node swarm_peer.mjs bench-send ADDR BYTES
//     sends BYTES on one "/bench/1.0.0" stream and waits for the sink's
//     close; prints {"bytes", "seconds"}
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from '@libp2p/utils'
import { createInterface } from 'node:readline'

const ZARNU = '/zarnu/0.1.0'
const BENCH = '/bench/1.0.0'
const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')
const toHex = (bytes) => Buffer.from(bytes).toString('hex')
const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'))

async function makeNode (listen) {
  return createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    nodeInfo: { userAgent: option('--agent', 'js-interop/1.0.0') },
    services: { identify: identify(), identifyPush: identifyPush({ debounce: 10 }) }
  })
}

function subarray (list) {
  return list.subarray()
}

function varint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80)
    n = Math.floor(n / 128)
  }
  out.push(n)
  return out
}

// Field 1 of length `bytes.length`, then the bytes.
function field1 (bytes) {
  return new Uint8Array([0x0a, ...varint(bytes.length), ...bytes])
}

// Response { error: Error { desc } }
function errorResponse (desc) {
  return field1(field1(new TextEncoder().encode(desc)))
}

function deferred () {
  let resolve
  const promise = new Promise((resolve_) => { resolve = resolve_ })
  return { promise, resolve }
}

// Requests of "hold" mode waiting for their turn, in arrival order.
const held = []

async function releaseHeld () {
  const batch = held.splice(0).reverse()
  for (const h of batch) {
    h.turn.resolve()
    await h.done.promise
  }
}

async function serveZarnu (node, mode) {
  const answer = fromHex(option('--answer', ''))
  const hold = Number(option('--hold', '2'))
  await node.handle(ZARNU, async (stream, connection) => {
    const done = deferred()
    try {
      const lp = lpStream(stream, { maxDataLength: 4 * 1024 * 1024 })
      const request = subarray(await lp.read())
      say({ request: toHex(request) })
      if (mode === 'silent') return
      if (mode === 'close') {
        connection.abort(new Error('dropped mid-request'))
        return
      }
      if (mode === 'hold') {
        const turn = deferred()
        held.push({ turn, done })
        if (held.length >= hold) releaseHeld()
        await turn.promise
        await lp.write(errorResponse(toHex(request)))
      } else if (mode === 'empty') {
        await lp.write(new Uint8Array(0))
      } else if (mode === 'unknown') {
        await lp.write(new Uint8Array([0x7a, 0x00]))
      } else if (mode === 'big') {
        const size = Number(option('--size', '0'))
        if (!stream.send(new Uint8Array(varint(size)))) await stream.onDrain()
        const chunk = new Uint8Array(64 * 1024)
        for (let sent = 0; sent < size; sent += chunk.length) {
          if (!stream.send(chunk.subarray(0, Math.min(chunk.length, size - sent)))) await stream.onDrain()
        }
      } else {
        await lp.write(answer)
      }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    } finally {
      done.resolve()
    }
  }, { maxInboundStreams: 256 })
}

async function request (node, command) {
  try {
    const connection = await node.dial(multiaddr(command.addr), { signal: AbortSignal.timeout(60000) })
    const stream = await connection.newStream(ZARNU, { signal: AbortSignal.timeout(60000) })
    const lp = lpStream(stream, { maxDataLength: 4 * 1024 * 1024 })
    await lp.write(fromHex(command.hex))
    await stream.close()
    const response = await lp.read({ signal: AbortSignal.timeout(60000) })
    say({ response: toHex(subarray(response)) })
  } catch (err) {
    say({ error: String(err?.message ?? err) })
  }
}

async function listen () {
  const node = await makeNode(true)
  const mode = option('--mode', 'answer')
  if (mode !== 'none') await serveZarnu(node, mode)
  node.addEventListener('peer:identify', (event) => {
    const r = event.detail
    say({
      identify: {
        peer: r.peerId.toString(),
        protocolVersion: r.protocolVersion ?? null,
        agentVersion: r.agentVersion ?? null,
        protocols: r.protocols,
        listenAddrs: r.listenAddrs.map((a) => a.toString()),
        observedAddr: r.observedAddr?.toString() ?? null
      }
    })
  })
  node.addEventListener('connection:open', (e) => say({ connection: 'open', peer: e.detail.remotePeer.toString() }))
  node.addEventListener('connection:close', (e) => say({ connection: 'close', peer: e.detail.remotePeer.toString() }))
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

  const lines = createInterface({ input: process.stdin })
  lines.on('line', async (line) => {
    const command = JSON.parse(line)
    if (command.cmd === 'request') await request(node, command)
    else if (command.cmd === 'handle') {
      await node.handle(command.protocol, async (stream) => { stream.abort(new Error('not served')) })
    } else if (command.cmd === 'connections') say({ connections: node.getConnections().length })
  })
  lines.on('close', async () => { await node.stop(); process.exit(0) })
}

async function benchSink () {
  const node = await makeNode(true)
  await node.handle(BENCH, async (stream) => {
    try {
      for await (const chunk of stream) { void chunk }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
    setTimeout(async () => { await node.stop(); process.exit(0) }, 100)
  })
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  // Never left behind by a sender that did not come.
  setTimeout(() => process.exit(1), 120000).unref()
}

async function benchSend (address, total) {
  const node = await makeNode(false)
  const connection = await node.dial(multiaddr(address), { signal: AbortSignal.timeout(60000) })
  const stream = await connection.newStream(BENCH)
  const chunk = new Uint8Array(64 * 1024).fill(7)
  const ended = (async () => { for await (const part of stream) { void part } })()
  const start = process.hrtime.bigint()
  for (let sent = 0; sent < total; sent += chunk.length) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
  await ended
  const seconds = Number(process.hrtime.bigint() - start) / 1e9
  say({ bytes: total, seconds })
  await node.stop()
  process.exit(0)
}

if (args[0] === 'listen') await listen()
else if (args[0] === 'bench-sink') await benchSink()
else if (args[0] === 'bench-send') await benchSend(args[1], Number(args[2]))
else {
  say({ ok: false, detail: 'usage: swarm_peer.mjs listen | bench-sink | bench-send ADDR BYTES' })
  process.exit(2)
}
