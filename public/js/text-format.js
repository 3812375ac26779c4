// The two functions through which every text from the keychain or a room
// reaches the page as markup.

// "&" first, then "<", ">", the double and the single quote. An empty or
// missing value is returned unchanged.
export function escapeHtml(text) {
  if (!text) return text;
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

// The escaped text with every "http://" or "https://" address (lower-case
// scheme, up to the next white space) made a link that opens outside the
// page. The address is taken from the escaped text, so an escaped "&" stays
// inside it and the markup parser decodes it again.
export function formatMessageText(text) {
  const escaped = escapeHtml(text);
  if (!escaped) return escaped;
  return escaped.replace(
    /https?:\/\/\S+/g,
    (address) => `<a href="${address}" target="_blank" rel="noopener noreferrer">${address}</a>`,
  );
}
