// The demo's write request: {"seq": "w1", "values": {"user.setpoint": "60"}}
// writes each named tag ("seq" comes back with every result). Anything else
// is refused with an error the gateway logs, and nothing is written.
var req;
try {
  req = JSON.parse(data);
} catch (e) {
  throw new Error('write request is not JSON: ' + data);
}
if (req === null || typeof req !== 'object' || typeof req.values !== 'object' || req.values === null ||
    req.values instanceof Array) {
  throw new Error('write request needs an object "values": ' + data);
}
var seq = req.seq === undefined || req.seq === null ? '' : String(req.seq);
var writes = [];
for (var id in req.values) {
  var v = req.values[id];
  if (typeof v !== 'string' && typeof v !== 'number') {
    throw new Error('write request: the value of ' + id + ' is neither a number nor a text');
  }
  writes.push({writeTagID: id, writeValue: String(v), seq: seq});
}
JSON.stringify({writeTags: writes});
