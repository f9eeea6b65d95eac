// Times the two ways an image's RGBA bytes reach the page.
(async () => {
  const bridge = window.__HOST_BRIDGE__;
  const rounds = 3;
  const out = { fetch: [], invoke: [] };
  const expected = await bridge.invoke('image_probe');
  const check = (buffer) => {
    const bytes = new Uint8Array(buffer);
    if (bytes.length !== expected.length) throw `got ${bytes.length} bytes, expected ${expected.length}`;
    for (const [at, value] of expected.samples) if (bytes[at] !== value) throw `byte ${at} is ${bytes[at]}, expected ${value}`;
  };
  for (let i = 0; i < rounds; i++) {
    const rid = await bridge.invoke('make_image');
    let t = performance.now();
    check(await (await fetch(bridge.resourceUrl(rid))).arrayBuffer());
    out.fetch.push(Math.round(performance.now() - t));
    t = performance.now();
    check(await bridge.invoke('plugin:image|rgba', { rid }));
    out.invoke.push(Math.round(performance.now() - t));
    await bridge.invoke('plugin:resources|close', { rid });
  }
  await bridge.invoke('report', out);
})().catch((e) => window.__HOST_BRIDGE__.invoke('report', { error: String(e) }));
