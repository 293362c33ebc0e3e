// An independent libp2p peer on js-libp2p (TCP, Noise, yamux, identify) for
// the transport tests of our libp2p subset. Every line it prints on stdout
// is one JSON object.
//
//   node peer.mjs listen [--key ed25519|rsa|secp256k1]
//     listens on 127.0.0.1, serves "/echo/1.0.0" (echoes every byte, then
//     closes its side), prints {"peer", "addrs"} and runs until its
//     standard input closes.
//   node peer.mjs dial ADDR TEST [--key ed25519|rsa|secp256k1]
//     dials ADDR, runs TEST against the echo protocol there, prints
//     {"ok", "remote", "detail"} and exits: "echo" one small message,
//     "large" 1 MiB on one stream, "streams" 50 streams at once; or, for
//     "serve", keeps the connection and serves "/echo/1.0.0" on it until
//     its standard input closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/echo/1.0.0'
const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')

async function makeNode (listen) {
  const makers = {
    ed25519: () => generateKeyPair('Ed25519'),
    rsa: () => generateKeyPair('RSA', 2048),
    secp256k1: () => generateKeyPair('secp256k1')
  }
  const privateKey = await makers[option('--key', 'ed25519')]()
  return createLibp2p({
    privateKey,
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
}

function pattern (size, seed) {
  const bytes = new Uint8Array(size)
  for (let i = 0; i < size; i++) bytes[i] = (i * seed + seed) & 0xff
  return bytes
}

async function send (stream, data) {
  const slice = 16384
  for (let at = 0; at < data.length; at += slice) {
    if (!stream.send(data.subarray(at, at + slice))) await stream.onDrain()
  }
}

async function readAll (stream) {
  const parts = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    parts.push(bytes)
    size += bytes.length
  }
  const out = new Uint8Array(size)
  let at = 0
  for (const part of parts) { out.set(part, at); at += part.length }
  return out
}

function same (a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

// One echo exchange on a new stream: sends, half-closes, reads back.
async function exchange (connection, data) {
  const stream = await connection.newStream(ECHO, { signal: AbortSignal.timeout(60000) })
  const reading = readAll(stream)
  await send(stream, data)
  await stream.close()
  const back = await reading
  return same(back, data) ? null : `echo of ${data.length} bytes came back as ${back.length} different bytes`
}

const tests = {
  echo: (c) => exchange(c, new TextEncoder().encode('hello from js')),
  large: (c) => exchange(c, pattern(1024 * 1024, 3)),
  streams: async (c) => {
    const results = await Promise.all(Array.from({ length: 50 }, (_, i) => exchange(c, pattern(10000 + i, i + 1))))
    return results.find((r) => r !== null) ?? null
  }
}

async function serveEcho (node) {
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) {
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, { maxInboundStreams: 256 })
}

// Runs until standard input closes.
function untilInputEnds (node) {
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
}

if (args[0] === 'listen') {
  const node = await makeNode(true)
  await serveEcho(node)
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  untilInputEnds(node)
} else if (args[0] === 'dial') {
  const [, address, test] = args
  const node = await makeNode(false)
  // "serve": dial, then only answer the streams the other side opens.
  if (test === 'serve') await serveEcho(node)
  let result
  try {
    const connection = await node.dial(multiaddr(address), { signal: AbortSignal.timeout(60000) })
    const detail = test === 'serve' ? null : await tests[test](connection)
    result = { ok: detail === null, remote: connection.remotePeer.toString(), detail }
  } catch (err) {
    result = { ok: false, detail: String(err?.stack ?? err) }
  }
  say(result)
  if (test === 'serve') {
    untilInputEnds(node)
  } else {
    await node.stop()
    process.exit(0)
  }
} else {
  say({ ok: false, detail: 'usage: peer.mjs listen | dial ADDR TEST' })
  process.exit(2)
}
