// A js-libp2p peer driven by the C++ interop tests: commands arrive as JSON
// lines on stdin, results and events leave as JSON lines on stdout.
// It listens on 127.0.0.1 only and exits by itself after PEER_DEADLINE_MS.
// With PEER_GOSSIP set to StrictSign or StrictNoSign it also runs gossipsub
// with that signature policy.
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/vl-test/echo/1.0.0'
const deadlineMs = Number(process.env.PEER_DEADLINE_MS ?? 60000)
setTimeout(() => {
  emit({ event: 'deadline' })
  process.exit(3)
}, deadlineMs)

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function pattern (size) {
  const out = new Uint8Array(size)
  for (let i = 0; i < size; i++) out[i] = (i * 31 + Math.floor(i / 251)) & 0xff
  return out
}

function fromHex (hex) {
  return new Uint8Array(Buffer.from(hex, 'hex'))
}

// Reports every inbound connection attempt and, once it ends, whether it was
// ever upgraded: a dialler that refuses us mid-handshake shows as an attempt
// that closed without an upgrade.
function watchInbound (maConn) {
  const remote = maConn.remoteAddr.toString()
  emit({ event: 'inbound-attempt', remote })
  const timer = setInterval(() => {
    if (maConn.timeline.close == null) return
    clearInterval(timer)
    emit({ event: 'inbound-closed', remote, upgraded: maConn.timeline.upgraded != null })
  }, 20)
}

const gossipPolicy = process.env.PEER_GOSSIP
const services = { identify: identify() }
if (gossipPolicy != null && gossipPolicy !== '') {
  services.pubsub = gossipsub({ globalSignaturePolicy: gossipPolicy, allowPublishToZeroTopicPeers: true })
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: {
    denyInboundConnection: async (maConn) => { watchInbound(maConn); return false }
  },
  services
})

if (services.pubsub != null) {
  node.services.pubsub.addEventListener('message', (e) => {
    const m = e.detail
    emit({ event: 'message', topic: m.topic, from: m.from?.toString(), size: m.data.length })
  })
}

async function waitForSubscriber (topic, peer, timeoutMs) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    // js writes only on its own stream, which it opens after it has heard from
    // the peer: until then a publish would silently reach nobody.
    const pubsub = node.services.pubsub
    if (pubsub.getSubscribers(topic).some((p) => p.toString() === peer) && pubsub.streamsOutbound.has(peer)) return true
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  return false
}

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch((err) => emit({ event: 'echo-handler-error', message: err.message }))
})

node.addEventListener('connection:open', (e) => {
  emit({ event: 'connection:open', peer: e.detail.remotePeer.toString(), direction: e.detail.direction })
})
node.addEventListener('connection:close', (e) => {
  emit({ event: 'connection:close', peer: e.detail.remotePeer.toString() })
})

async function echo (peer, size) {
  const connection = node.getConnections().find((c) => c.remotePeer.toString() === peer)
  if (connection == null) throw new Error(`not connected to ${peer}`)
  const stream = await connection.newStream(ECHO)
  const payload = pattern(size)
  const chunk = 100 * 1024
  const sending = stream.sink((async function * () {
    for (let i = 0; i < size; i += chunk) yield payload.subarray(i, Math.min(size, i + chunk))
  })())
  const received = []
  let total = 0
  for await (const part of stream.source) {
    const bytes = part.subarray()
    received.push(bytes)
    total += bytes.length
  }
  await sending
  const all = new Uint8Array(total)
  let at = 0
  for (const r of received) { all.set(r, at); at += r.length }
  const same = total === size && all.every((b, i) => b === payload[i])
  return { ok: same, size: total }
}

async function run (command) {
  switch (command.cmd) {
    case 'dial':
      try {
        const connection = await node.dial(multiaddr(command.addr), { signal: AbortSignal.timeout(10000) })
        emit({ event: 'dialed', peer: connection.remotePeer.toString() })
      } catch (err) {
        emit({ event: 'dial-error', message: err.message })
      }
      break
    case 'echo':
      try {
        emit({ event: 'echo-result', ...(await echo(command.peer, command.size)) })
      } catch (err) {
        emit({ event: 'echo-result', ok: false, message: err.message })
      }
      break
    case 'subscribe':
      node.services.pubsub.subscribe(command.topic)
      emit({ event: 'subscribed', topic: command.topic })
      break
    case 'wait-subscriber': {
      const ok = await waitForSubscriber(command.topic, command.peer, command.timeoutMs ?? 20000)
      emit({ event: ok ? 'subscriber' : 'subscriber-timeout', topic: command.topic, peer: command.peer })
      break
    }
    case 'publish':
      try {
        const result = await node.services.pubsub.publish(command.topic, fromHex(command.hex))
        emit({ event: 'published', tag: command.tag, recipients: result.recipients.map((p) => p.toString()) })
      } catch (err) {
        emit({ event: 'publish-error', tag: command.tag, message: err.message })
      }
      break
    case 'send-unsigned': {
      // A message with neither author, sequence number nor signature, on the
      // same stream as everything we publish.
      const sent = node.services.pubsub.sendRpc(command.peer, {
        subscriptions: [],
        messages: [{ topic: command.topic, data: fromHex(command.hex) }]
      })
      emit({ event: 'sent-unsigned', tag: command.tag, ok: sent })
      break
    }
    case 'connections':
      emit({ event: 'connections', peers: node.getConnections().map((c) => c.remotePeer.toString()) })
      break
    case 'quit':
      await node.stop()
      process.exit(0)
  }
}

emit({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() === '') return
  run(JSON.parse(line)).catch((err) => emit({ event: 'error', message: err.message }))
})
// The test process went away: nothing left to serve.
lines.on('close', async () => {
  await node.stop().catch(() => {})
  process.exit(0)
})
