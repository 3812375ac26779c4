// The dialogs, the message options bar, the chat menu and the theme button:
// their opening, closing and routing. The operations they start are passed in.
import { byId, show, hide } from './dom.js';

const COPY_LABEL = 'Copy Invite Link';
const COPIED_LABEL = '\u2713 Copied';
const COPIED_SHOWN_MS = 1500;

const DELETE_MODES = {
  message: { title: 'Delete Message?', text: 'Cannot be undone.' },
  chat: { title: 'Delete Entire Chat?', text: 'This permanently removes it for EVERYONE.' },
};

// What the delete dialog deletes while it is open: 'message' or 'chat'.
let deleteMode = null;

// Shows the delete dialog in 'message' or 'chat' mode.
export function openDeleteDialog(mode) {
  deleteMode = mode;
  byId('modal-title').textContent = DELETE_MODES[mode].title;
  byId('modal-text').textContent = DELETE_MODES[mode].text;
  show('delete-modal');
}

// Shows the options bar, with the delete button for the user's own messages.
export function openOptionsBar(isOwn) {
  byId('msg-opt-delete').style.display = isOwn ? 'flex' : 'none';
  show('message-options-modal');
}

export function closeOptionsBar() {
  hide('message-options-modal');
}

function wireCopy(id, text, labelWhenCopied) {
  const item = byId(id);
  item.addEventListener('click', async () => {
    const value = text();
    if (!value) return;
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      return; // nothing is shown when the clipboard refuses
    }
    if (!labelWhenCopied) return;
    item.textContent = labelWhenCopied;
    setTimeout(() => {
      item.textContent = COPY_LABEL;
    }, COPIED_SHOWN_MS);
  });
}

// `inviteLink()` and `chatId()`: for the open chat, or null.
// `onReaction(emoji)`, `onConfirmDelete(mode)`: the message and chat actions.
export function wireDialogs({ inviteLink, chatId, onReaction, onConfirmDelete }) {
  byId('open-create-modal-btn').addEventListener('click', () => show('create-modal'));
  byId('sidebar-join-btn').addEventListener('click', () => show('join-modal'));
  byId('create-modal-cancel-btn').addEventListener('click', () => hide('create-modal'));
  byId('join-modal-cancel-btn').addEventListener('click', () => hide('join-modal'));
  byId('delete-modal-cancel-btn').addEventListener('click', () => hide('delete-modal'));

  const optionsBar = byId('message-options-modal');
  optionsBar.addEventListener('click', (event) => {
    if (event.target === optionsBar) closeOptionsBar();
  });
  for (const button of document.querySelectorAll('.emoji-opt')) {
    button.addEventListener('click', () => onReaction(button.dataset.emoji));
  }
  byId('msg-opt-delete').addEventListener('click', () => {
    closeOptionsBar();
    openDeleteDialog('message');
  });
  byId('delete-chat-btn').addEventListener('click', () => openDeleteDialog('chat'));
  byId('confirm-delete-btn').addEventListener('click', () => {
    if (deleteMode) onConfirmDelete(deleteMode);
  });

  const menu = byId('menu-dropdown');
  const burger = byId('burger-btn');
  burger.addEventListener('click', (event) => {
    event.stopPropagation();
    menu.classList.toggle('show');
  });
  document.addEventListener('click', (event) => {
    if (!menu.contains(event.target) && !burger.contains(event.target))
      menu.classList.remove('show');
  });
  wireCopy('copy-invite-link', inviteLink, COPIED_LABEL);
  wireCopy('chat-id-display', chatId, null);

  byId('toggle-dark-mode').addEventListener('click', () =>
    document.body.classList.toggle('dark-mode'),
  );
}
