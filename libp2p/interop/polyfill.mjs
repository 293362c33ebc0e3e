// libp2p 3.x calls Promise.withResolvers, which Node gained in version 22;
// this lets the peer run on an older Node as well.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
