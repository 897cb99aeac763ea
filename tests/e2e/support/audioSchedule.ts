// What the page itself placed on its audio output, read back from a page script: every
// buffer source start (where on the output clock it was asked to start, how long it plays,
// the output clock at the call, and its peak sample).

/** Page-script lines that start recording; they must run before the audio starts. */
export const recordScheduleScript = `
  const scheduled = []
  const realStart = AudioBufferSourceNode.prototype.start
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    const data = this.buffer ? this.buffer.getChannelData(0) : new Float32Array(0)
    let peak = 0
    for (let i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]))
    scheduled.push([when, this.buffer ? this.buffer.duration : 0, this.context.currentTime, peak])
    return realStart.call(this, when, ...rest)
  }
`
