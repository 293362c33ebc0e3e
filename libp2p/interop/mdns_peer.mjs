// An independent libp2p peer on js-libp2p with mDNS discovery, for the mDNS
// tests of our libp2p subset. It is meant to run inside a network namespace
// (`ip netns exec NAME node mdns_peer.mjs`): it listens on every interface
// and sends multicast, which must never reach the host's own network.
// Every line it prints on stdout is one JSON object.
//
//   node mdns_peer.mjs [--interval MS]
//     listens on /ip4/0.0.0.0/tcp/0 (TCP, Noise, yamux, identify), runs
//     mDNS (a query at start and every MS milliseconds, 60000 by default),
//     prints {"peer", "addrs"}, then {"discovered": ID, "addrs": [...]} for
//     every peer that mDNS reports. It ends when standard input closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { generateKeyPair } from '@libp2p/crypto/keys'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n')

const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval: Number(option('--interval', '60000')) })],
  services: { identify: identify() }
})
node.addEventListener('peer:discovery', (event) => {
  say({ discovered: event.detail.id.toString(), addrs: event.detail.multiaddrs.map((a) => a.toString()) })
})
say({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
