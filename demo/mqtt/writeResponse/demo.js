// The demo's write answer, published whole on the response topic: the
// request's "seq", the tag, the value written and whether it was written.
JSON.stringify({seq: seq, tag: data.TagId, value: data.TagValue, ok: data.Status});
