// A js-libp2p peer with hole punching (DCUtR) for the NAT tests of our
// libp2p subset, meant to run inside a network namespace (`ip netns exec
// NAME node dcutr_peer.mjs ...`). It listens on /ip4/0.0.0.0/tcp/0 with
// TCP, Noise, yamux, identify, the circuit relay transport and DCUtR.
// Every line it prints on stdout is one JSON object.
//
//   node dcutr_peer.mjs listen RELAY_ADDR
//     reserves a slot on the relay and listens through it; prints {"peer",
//     "addrs"} once its circuit address is up
//   node dcutr_peer.mjs dial ADDR
//     prints {"peer", "addrs"}, then dials ADDR (a circuit address) and
//     prints {"dial": "ok"} or {"dial": "error", "error"}
// Both then print {"connection": ADDR, "direction", "limited"} for every
// connection that opens, and end when standard input closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { createInterface } from 'node:readline'

const args = process.argv.slice(2)
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')

async function makeNode (listen) {
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: ['/ip4/0.0.0.0/tcp/0', ...listen] },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), dcutr: dcutr() }
  })
  node.addEventListener('connection:open', (event) => {
    const connection = event.detail
    say({
      connection: connection.remoteAddr.toString(),
      direction: connection.direction,
      limited: connection.limits != null
    })
  })
  createInterface({ input: process.stdin }).on('close', async () => { await node.stop(); process.exit(0) })
  return node
}

async function listen (relayAddress) {
  const node = await makeNode([relayAddress + '/p2p-circuit'])
  const circuits = () => node.getMultiaddrs().filter((a) => a.toString().includes('/p2p-circuit'))
  while (circuits().length === 0) await new Promise((resolve) => setTimeout(resolve, 20))
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
}

async function dial (address) {
  const node = await makeNode([])
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  try {
    await node.dial(multiaddr(address), { signal: AbortSignal.timeout(30000) })
    say({ dial: 'ok' })
  } catch (err) {
    say({ dial: 'error', error: String(err?.message ?? err) })
  }
}

if (args[0] === 'listen') await listen(args[1])
else if (args[0] === 'dial') await dial(args[1])
else {
  say({ ok: false, detail: 'usage: dcutr_peer.mjs listen RELAY_ADDR | dial ADDR' })
  process.exit(2)
}
