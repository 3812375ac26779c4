// A room record loaded and stored by a plain script in the page, as the
// benchmarks' floor: no client code, only fetch (or the host's HTTP bridge)
// and WebCrypto, in the format the client reads and writes.
//
//   load   three GETs, the parts joined, AES-GCM decryption, JSON parse;
//   store  JSON text, AES-GCM encryption, base64, the packet cut in three,
//          two parts POSTed to each node, all three answered.
//
// `installPlainRecords` is sent to the page as text (it may use nothing from
// this module) and leaves `window.__plainRecords = { load, store }` there:
//
//   await page.evaluate(installPlainRecords);
//   // in a page function, later:
//   const record = await window.__plainRecords.load({ nodes, token, recordId, key, send });
//   const packetChars = await window.__plainRecords.store({ nodes, token, recordId, key, value, send });
//
// `send` is the page's fetch or window.desktopHost.http.fetch (default fetch).

export function installPlainRecords() {
  const load = async ({ nodes, token, recordId, key, send = fetch }) => {
    const answers = await Promise.all(
      nodes.map(async (url) => {
        const response = await send(
          `${url}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
          { headers: { Authorization: `Bearer ${token}` } },
        );
        if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
        return response.json();
      }),
    );
    const parts = [];
    for (const answer of answers) for (const part of answer.parts) parts[part.i] = part.d;
    const packet = JSON.parse(parts.join(''));
    const iv = new Uint8Array(packet.iv.match(/../g).map((pair) => parseInt(pair, 16)));
    const binary = atob(packet.payload);
    const sealed = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) sealed[i] = binary.charCodeAt(i);
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, sealed);
    return JSON.parse(new TextDecoder().decode(plain));
  };

  // Resolves to the packet's length in characters once all three nodes answered.
  const store = async ({ nodes, token, recordId, key, value, send = fetch }) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(
      await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv, tagLength: 128 },
        key,
        new TextEncoder().encode(JSON.stringify(value)),
      ),
    );
    let binary = '';
    for (let i = 0; i < sealed.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, sealed.subarray(i, i + 0x8000));
    }
    const text = JSON.stringify({
      timestamp: Date.now(),
      iv: Array.from(iv, (byte) => byte.toString(16).padStart(2, '0')).join(''),
      payload: btoa(binary),
    });
    const n = Math.ceil(text.length / 3);
    const parts = [text.slice(0, n), text.slice(n, 2 * n), text.slice(2 * n)];
    await Promise.all(
      nodes.map(async (url, k) => {
        const response = await send(
          `${url}/api/hereyouare?recordId=${encodeURIComponent(recordId)}`,
          {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
            body: JSON.stringify({ parts: [k, (k + 1) % 3].map((i) => ({ i, d: parts[i] })) }),
          },
        );
        if (!response.ok) throw new Error(`${url} answered ${response.status} to a store`);
      }),
    );
    return text.length;
  };

  window.__plainRecords = { load, store };
  return true;
}
