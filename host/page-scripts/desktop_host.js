// Placed into every page of the main window after the bridge core: the host's
// global script object `desktopHost`, with the page's own window, the HTTP
// bridge and the access token the desktop's secret store remembers.
(() => {
  const bridge = window.__VONDREL_BRIDGE__;
  if (!bridge) return;
  const { invoke, windowLabel } = bridge;

  // --- the page's own window ----------------------------------------------
  function windowHandle(label) {
    const call = (name) => () => invoke(`window:${name}`, { label });
    return Object.freeze({
      label,
      minimize: call('minimize'),
      maximize: call('maximize'),
      unmaximize: call('unmaximize'),
      isMaximized: call('is_maximized'),
      close: call('close'),
    });
  }
  const currentWindow = windowHandle(windowLabel);

  // --- the HTTP bridge --------------------------------------------------------
  const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
  const READ_CHUNK_BYTES = 4 * 1024 * 1024;
  const cancelled = () => new Error('Request cancelled');
  const cancelHandle = (rid) => invoke('http:fetch_cancel', { rid }).catch(() => {});
  let nextTag = 1; // names a request of this page until its head has come

  function toBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // An answer whose body nobody can read any more is released in the host
  // once the source behind its body stream has been collected. Not the
  // Response or the stream object: while the web view reads a body for the
  // page (arrayBuffer(), text()) it may keep neither, only what pulls.
  const unreadAnswers = new FinalizationRegistry(cancelHandle);

  // The body of answer `rid` as a byte stream. Nothing is read before the
  // page first reads; from then on the next piece is asked for as soon as
  // one arrives, so the host prepares it while the page takes this one in.
  // `settled` runs once, when the host no longer holds the answer.
  function bodyStream(rid, signal, settled) {
    let done = false;
    let next = null; // the pull already asked of the host
    const pull = () => invoke('http:fetch_read_body', { rid, max: READ_CHUNK_BYTES });
    // `release`: the host still holds the answer and must let it go.
    const settle = (release) => {
      if (done) return;
      done = true;
      if (release) cancelHandle(rid);
      unreadAnswers.unregister(source);
      settled();
    };
    const fail = (controller, error) => {
      settle(true);
      controller.error(error);
    };
    const source = {
      async pull(controller) {
        if (signal?.aborted) return fail(controller, cancelled());
        let chunk;
        try {
          chunk = await (next ?? pull());
          next = null;
        } catch (error) {
          settle(false); // the host has released the answer
          return fail(controller, signal?.aborted ? cancelled() : error);
        }
        if (signal?.aborted) return fail(controller, cancelled());
        if (chunk.end) {
          settle(false); // the host has released the answer
        } else {
          next = pull();
          next.catch(() => {}); // a cancel meanwhile is not the page's error
        }
        if (chunk.data) controller.enqueue(fromBase64(chunk.data));
        if (chunk.end) controller.close();
      },
      cancel() {
        settle(true);
      },
    };
    unreadAnswers.register(source, rid, source);
    return new ReadableStream(source, { highWaterMark: 0 });
  }

  // A body that came whole with the head: the host holds nothing of it any
  // more. Read as the stream above reads its last chunk.
  function wholeBodyStream(bytes, signal) {
    return new ReadableStream(
      {
        pull(controller) {
          if (signal?.aborted) return controller.error(cancelled());
          if (bytes.length) controller.enqueue(bytes);
          controller.close();
        },
      },
      { highWaterMark: 0 },
    );
  }

  async function fetch(input, init = {}) {
    const signal = init?.signal ?? undefined;
    if (signal?.aborted) throw cancelled();

    const headers = new Headers(init?.headers ?? undefined);
    const request = new Request(input, init);
    const buffer = new Uint8Array(await request.arrayBuffer());
    for (const [name, value] of request.headers) {
      if (!headers.has(name)) headers.set(name, value);
    }
    if (signal?.aborted) throw cancelled();

    // The request is created and sent in one call, under a tag of this
    // page's: until the head comes, an abort cancels the request through
    // the tag, later the answer being read through its handle; the listener
    // goes once the host holds neither. A small answer usually comes in one
    // piece, and its body then comes with the head.
    const tag = nextTag++;
    let live = null; // the answer's handle, once the head has come
    const onAbort = () =>
      live === null ? invoke('http:fetch_cancel', { tag }).catch(() => {}) : cancelHandle(live);
    const stopListening = () => signal?.removeEventListener('abort', onAbort);
    signal?.addEventListener('abort', onAbort, { once: true });

    let head;
    try {
      head = await invoke('http:fetch_send', {
        request: {
          method: request.method,
          url: request.url,
          headers: [...headers],
          body: buffer.length ? toBase64(buffer) : null,
        },
        tag,
        withBody: READ_CHUNK_BYTES,
      });
    } catch (error) {
      stopListening(); // a failed send leaves nothing in the host
      throw error;
    }
    live = head.rid;
    // An answer that cannot have a body gets no stream that could ever read
    // or cancel it: the host lets it go at once, if it still holds it.
    const nullBody = NULL_BODY_STATUSES.has(head.status);
    let body = null;
    if (head.end) {
      stopListening(); // the host holds nothing of this answer any more
      if (!nullBody) body = wholeBodyStream(fromBase64(head.body), signal);
    } else if (nullBody) {
      stopListening();
      cancelHandle(head.rid);
    } else {
      body = bodyStream(head.rid, signal, stopListening);
    }
    // The Response constructor takes only statuses 200 to 599; the few
    // informational ones an answer can end with are set on the object.
    const constructible = head.status >= 200 && head.status <= 599;
    const response = new Response(body, {
      status: constructible ? head.status : 200,
      statusText: head.statusText,
      headers: head.headers,
    });
    if (!constructible) {
      Object.defineProperty(response, 'status', { value: head.status });
      Object.defineProperty(response, 'ok', { value: false });
    }
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  }

  const http = Object.freeze({ fetch });

  // --- the remembered access token --------------------------------------------
  // recall() resolves with the kept token or null; remember(token) and
  // forget() with nothing. Each rejects with the host's error text when the
  // secret store cannot be reached or does not answer in time.
  const token = Object.freeze({
    recall: () => invoke('token:recall'),
    remember: (value) => invoke('token:remember', { token: value }),
    forget: () => invoke('token:forget'),
  });

  const desktopHost = Object.freeze({
    window: Object.freeze({ current: () => currentWindow }),
    http,
    token,
  });
  Object.defineProperty(window, 'desktopHost', {
    value: desktopHost,
    enumerable: true,
    configurable: false,
    writable: false,
  });

  // The root element exists when this runs, before the first style is
  // computed: the page's style sheet can tell this host's window from the
  // first frame on (it paints on the processor here).
  document.documentElement?.classList.add('desktop-host');
})();
