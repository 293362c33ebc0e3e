// A js-libp2p peer for the AutoNAT tests of our libp2p subset: a node on
// 127.0.0.1 (or ADDR) with identify and js's AutoNAT service (client and
// server of "/libp2p/autonat/1.0.0"). Prints one JSON line, {"peer",
// "addrs"}, once it listens, and ends when standard input closes.
//
//   node autonat_peer.mjs server [--listen ADDR]
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { createInterface } from 'node:readline'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')

async function server () {
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: [option('--listen', '/ip4/127.0.0.1/tcp/0')] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), autonat: autoNAT() }
  })
  say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  createInterface({ input: process.stdin }).on('close', async () => { await node.stop(); process.exit(0) })
}

if (args[0] === 'server') await server()
else {
  say({ ok: false, detail: 'usage: autonat_peer.mjs server' })
  process.exit(2)
}
