// The demo's RealData payload: a running number (kept in the template's
// global scope between runs), the time it was made, and every tag of the
// collected batch with its value, quality and time stamp.
var seq = typeof seq === 'undefined' ? 1 : seq + 1;
var values = {};
for (var i = 0; i < data.length; i++) {
  values[data[i].id] = {v: data[i].val, q: data[i].status === 192 ? 'Good' : 'Bad', ts: data[i].timestamp};
}
JSON.stringify({seq: seq, t: Date.now(), values: values});
