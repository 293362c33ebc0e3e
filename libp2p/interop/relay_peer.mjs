// A js-libp2p peer for the circuit relay tests and benchmark of our libp2p
// subset. Every line it prints on stdout is one JSON object.
//
//   node relay_peer.mjs relay [--ttl MS] [--unlimited]
//     a relay (circuitRelayServer) on 127.0.0.1: prints {"peer", "addrs"};
//     --ttl sets the reservation lifetime, --unlimited lifts the default
//     2 min / 128 KiB limit of each relayed connection
//   node relay_peer.mjs listen RELAY_ADDR
//     reserves a slot on the relay and listens through it; prints {"peer",
//     "addrs"} once its circuit address is up; serves "/zarnu/0.1.0" (one
//     length-prefixed message, answered with the same bytes, printed as
//     {"request": HEX}) and "/bench/1.0.0" (reads to the end, then closes),
//     both on limited connections too
//   node relay_peer.mjs dial ADDR HEX [--rsa]
//     dials ADDR (a circuit address or a direct one), sends HEX framed on
//     "/zarnu/0.1.0"; prints {"peer", "response": HEX, "limited"} or
//     {"peer", "error"}; --rsa gives it an RSA identity instead of ed25519
//   node relay_peer.mjs bench-send ADDR BYTES
//     sends BYTES on one "/bench/1.0.0" stream through the circuit and waits
//     for the sink's close; prints {"bytes", "seconds"}
// It ends when standard input closes (or, for dial and bench-send, when done).
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from '@libp2p/utils'
import { createInterface } from 'node:readline'

const ZARNU = '/zarnu/0.1.0'
const BENCH = '/bench/1.0.0'
const args = process.argv.slice(2)
const flag = (name) => args.includes(name)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')
const toHex = (bytes) => Buffer.from(bytes).toString('hex')
const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'))
const endWithStdin = (node) => {
  createInterface({ input: process.stdin }).on('close', async () => { await node.stop(); process.exit(0) })
}

async function makeNode (listen, services = {}, keyType = 'Ed25519') {
  return createLibp2p({
    privateKey: keyType === 'RSA' ? await generateKeyPair('RSA', 2048) : await generateKeyPair('Ed25519'),
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), ...services }
  })
}

async function relay () {
  const ttl = Number(option('--ttl', 2 * 60 * 60 * 1000))
  const node = await makeNode(['/ip4/127.0.0.1/tcp/0'], {
    relay: circuitRelayServer({
      reservations: { maxReservations: 128, reservationTtl: ttl, applyDefaultLimit: !flag('--unlimited') }
    })
  })
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  endWithStdin(node)
}

async function listen (relayAddress) {
  const node = await makeNode([relayAddress + '/p2p-circuit'])
  await node.handle(ZARNU, async (stream) => {
    try {
      const lp = lpStream(stream)
      const request = await lp.read()
      say({ request: toHex(request.subarray()) })
      await lp.write(request.subarray())
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, { runOnLimitedConnection: true })
  await node.handle(BENCH, async (stream) => {
    try {
      for await (const chunk of stream) { void chunk }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, { runOnLimitedConnection: true })
  const circuits = () => node.getMultiaddrs().filter((a) => a.toString().includes('/p2p-circuit'))
  while (circuits().length === 0) await new Promise((resolve) => setTimeout(resolve, 20))
  say({ peer: node.peerId.toString(), addrs: circuits().map((a) => a.toString()) })
  endWithStdin(node)
}

async function dial (address, hex) {
  const node = await makeNode([], {}, flag('--rsa') ? 'RSA' : 'Ed25519')
  const peer = node.peerId.toString()
  try {
    const connection = await node.dial(multiaddr(address), { signal: AbortSignal.timeout(20000) })
    const stream = await connection.newStream(ZARNU, { runOnLimitedConnection: true, signal: AbortSignal.timeout(20000) })
    const lp = lpStream(stream)
    await lp.write(fromHex(hex))
    const response = await lp.read({ signal: AbortSignal.timeout(20000) })
    say({ peer, response: toHex(response.subarray()), limited: connection.limits != null })
    await stream.close()
  } catch (err) {
    say({ peer, error: String(err?.message ?? err) })
  }
  await node.stop()
  process.exit(0)
}

async function benchSend (address, total) {
  const node = await makeNode([])
  const connection = await node.dial(multiaddr(address), { signal: AbortSignal.timeout(60000) })
  const stream = await connection.newStream(BENCH, { runOnLimitedConnection: true })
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

if (args[0] === 'relay') await relay()
else if (args[0] === 'listen') await listen(args[1])
else if (args[0] === 'dial') await dial(args[1], args[2])
else if (args[0] === 'bench-send') await benchSend(args[1], Number(args[2]))
else {
  say({ ok: false, detail: 'usage: relay_peer.mjs relay | listen RELAY | dial ADDR HEX [--rsa] | bench-send ADDR BYTES' })
  process.exit(2)
}
