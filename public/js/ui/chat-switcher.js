// The chat switcher (Ctrl+K): a small dialog listing the chats; what is
// typed filters them by name, Up and Down choose one, Enter (or a click)
// opens it, Escape closes the dialog.
import { byId } from './dom.js';
import { openLayer, closeLayer, topLayer } from './layers.js';

const ID = 'chat-switcher';

function nameOf(entry) {
  return typeof entry.name === 'string' ? entry.name : String(entry.name ?? '');
}

// `entries()`: the chats of the keychain, in the sidebar's order.
// `onChoose(entry)`: opens one.
export function createChatSwitcher({ entries, onChoose }) {
  const input = byId('chat-switcher-input');
  const list = byId('chat-switcher-list');
  const empty = byId('chat-switcher-empty');
  let shown = [];
  let selected = 0;

  function select(index) {
    selected = index;
    list.querySelectorAll('[role="option"]').forEach((option, i) => {
      option.setAttribute('aria-selected', String(i === index));
      option.classList.toggle('selected', i === index);
      if (i === index) option.scrollIntoView({ block: 'nearest' });
    });
    if (shown.length > 0) input.setAttribute('aria-activedescendant', `${ID}-option-${index}`);
    else input.removeAttribute('aria-activedescendant');
  }

  // Lists the chats whose name holds what is typed (any case).
  function filter() {
    const typed = input.value.trim().toLowerCase();
    shown = entries().filter((entry) => nameOf(entry).toLowerCase().includes(typed));
    list.replaceChildren(
      ...shown.map((entry, i) => {
        const option = document.createElement('li');
        option.id = `${ID}-option-${i}`;
        option.setAttribute('role', 'option');
        option.className = 'chat-switcher-option';
        option.textContent = nameOf(entry);
        option.addEventListener('mousedown', (event) => event.preventDefault());
        option.addEventListener('click', () => choose(i));
        return option;
      }),
    );
    list.style.display = shown.length > 0 ? '' : 'none';
    empty.style.display = shown.length > 0 ? 'none' : 'block';
    select(0);
  }

  function choose(index) {
    const entry = shown[index];
    if (!entry) return;
    closeLayer(ID);
    onChoose(entry);
  }

  input.addEventListener('input', filter);
  input.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (shown.length === 0) return;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      select((selected + step + shown.length) % shown.length);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      choose(selected);
    }
  });
  byId(ID).addEventListener('click', (event) => {
    if (event.target === byId(ID)) closeLayer(ID);
  });

  return {
    isOpen: () => topLayer() === ID,
    open() {
      input.value = '';
      filter();
      openLayer(ID, { focus: input });
    },
    close: () => closeLayer(ID),
  };
}
