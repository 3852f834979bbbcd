// Node 20 lacks Promise.withResolvers, which it-queue (pulled in through the
// peer store) calls at start and stop. Imported first by every entry script.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
