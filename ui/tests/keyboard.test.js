// The page with the keyboard: the dialogs take the focus, keep it and give it back; a card added
// from a form takes the focus; and every code, port and address is set in the monospace face.
import { describe, expect, it } from 'vitest';
import {
  card,
  client,
  deferred,
  fakeNative,
  instance,
  renderPage,
  report,
  screen,
  shareConn,
  status,
  waitFor,
  within
} from './helpers.js';

const failing = { ok: false, product: null, version: null, problem: 'SQL Server does not answer.', found: null };

describe('dialogs with the keyboard', () => {
  // Each dialog from the button that opens it: its heading, its buttons in order, and the button
  // that closes it without acting.
  it.each([
    {
      name: 'remove',
      list: () => [client({ customerName: 'Head Office', status: status('connected') })],
      cardName: 'Head Office database',
      opener: 'Remove',
      heading: 'Remove Head Office?',
      buttons: ['Keep it', 'Remove'],
      close: 'Keep it'
    },
    {
      name: 'fix',
      list: () => [
        shareConn({
          share: report({ database: failing, instances: [instance({ name: 'SQLEXPRESS', tcpPort: 1533 })] })
        })
      ],
      cardName: 'Bakery North server',
      opener: 'Set up on port 1433',
      heading: 'Set up SQLEXPRESS on port 1433?',
      buttons: ['Cancel', 'Set up and restart'],
      close: 'Cancel'
    }
  ])('the $name dialog takes the focus, keeps Tab inside, makes the page inert and gives the focus back', async (t) => {
    fakeNative({ list_connections: t.list() });
    const { user } = await renderPage();
    const opener = within(card(t.cardName)).getByRole('button', { name: t.opener });
    opener.focus();
    await user.keyboard('{Enter}');
    const dialog = screen.getByRole('dialog', { name: t.heading });
    const [first, second] = t.buttons.map((name) => within(dialog).getByRole('button', { name }));
    await waitFor(() => expect(document.activeElement).toBe(first));
    expect(document.querySelector('.app').inert).toBe(true);

    // Tab and Shift+Tab go round the dialog's own buttons.
    const walk = [];
    for (const key of ['{Tab}', '{Tab}', '{Tab}', '{Shift>}{Tab}{/Shift}', '{Shift>}{Tab}{/Shift}']) {
      await user.keyboard(key);
      walk.push(document.activeElement.textContent.trim());
    }
    expect(walk).toEqual([t.buttons[1], t.buttons[0], t.buttons[1], t.buttons[0], t.buttons[1]]);
    expect(second).toHaveFocus();

    // Escape does not close it; its own button does, and the focus is back on the opener.
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: t.heading })).toBeInTheDocument();
    within(dialog).getByRole('button', { name: t.close }).focus();
    await user.keyboard('{Enter}');
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(document.querySelector('.app').inert).toBe(false);
    await waitFor(() => expect(opener).toHaveFocus());
  });

  it('keeps the focus in the fix dialog while its buttons are disabled', async () => {
    const fix = deferred();
    const share = report({ database: failing, instances: [instance({ tcpPort: 1533 })] });
    fakeNative({ list_connections: [shareConn({ share })], fix_sql: () => fix.promise });
    const { user } = await renderPage();
    await user.click(within(card('Bakery North server')).getByRole('button', { name: 'Set up on port 1433' }));
    const dialog = screen.getByRole('dialog');
    within(dialog).getByRole('button', { name: 'Set up and restart' }).focus();
    await user.keyboard('{Enter}');
    await waitFor(() => expect(within(dialog).getByRole('button', { name: 'Setting up…' })).toBeDisabled());
    await user.keyboard('{Tab}');
    expect(dialog.contains(document.activeElement)).toBe(true);
    fix.resolve(null);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });
});

it('a connection added from the form takes the focus on its card', async () => {
  const first = client({ customerName: 'Head Office', status: status('connected') });
  const added = client({ customerName: 'Warehouse' });
  let list = [first];
  fakeNative({
    list_connections: () => structuredClone(list),
    default_port: 14334,
    add_database: () => {
      list = [first, added];
      return null;
    }
  });
  const { user } = await renderPage();
  await user.click(screen.getByRole('button', { name: 'Add a code' }));
  await user.type(screen.getByLabelText("Client code from the server's owner"), 'TR-ABCD-EFGH-JK23');
  await user.click(screen.getByRole('button', { name: 'Connect' }));
  await waitFor(() => expect(card('Warehouse database')).toHaveFocus());
  // A later refresh leaves the focus where the user puts it.
  card('Head Office database').focus();
  await user.click(screen.getByRole('button', { name: 'Add a code' }));
  await user.click(screen.getByRole('button', { name: 'Cancel' }));
  expect(card('Warehouse database')).not.toHaveFocus();
});

// Every text on the page that is a port, an address or a code stands in an element set in the
// monospace face (code, pre, an input, or .mono / .code-text), wherever it appears in a sentence.
describe('the monospace face', () => {
  const MONO = 'code, pre, input, .mono, .code-text';
  const PORTS = ['1433', '1533', '14333', '8080', '3000', '49172'];
  const ADDRESSES = ['127.0.0.1', 'localhost:', 'kavel.example', 'TR-XXXX-XXXX-XXXX', '/api/'];

  /** The text nodes under `root` that show a port or an address, with whether each is monospace. */
  function faces(root) {
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent;
      const hit =
        PORTS.some((p) => new RegExp(`(^|[^\\d.])${p}($|[^\\d])`).test(text)) ||
        ADDRESSES.some((a) => text.includes(a));
      if (hit) found.push({ text: text.trim(), mono: !!node.parentElement.closest(MONO) });
    }
    return found;
  }

  it('sets codes, ports and addresses in the monospace face on every card and dialog', async () => {
    const share = report({
      dbPort: 1433,
      database: failing,
      instances: [
        instance({ name: 'SQLEXPRESS', tcpPort: 1533 }),
        instance({ name: 'ERP', tcpPort: 0, dynamicPort: 49172 })
      ],
      appAccess: true,
      appPort: 8080,
      api: { ok: true, status: 200, problem: null },
      services: [{ name: 'Shop', port: 3000, https: false, public: true, url: 'https://shop.kavel.example' }],
      serviceChecks: [{ ok: true, status: 200, problem: null }]
    });
    fakeNative({
      list_connections: [
        shareConn({ share, status: status('connected') }),
        client({ db: 'mysql', port: 14333, server: '127.0.0.1:14333', status: status('connected') }),
        client({ db: 'sqlserver', server: 'head-office.kavel.example,14333', status: status('connected') })
      ]
    });
    const { user } = await renderPage();
    for (const details of document.querySelectorAll('details')) details.open = true;
    await user.click(within(card('Bakery North server')).getAllByRole('button', { name: 'Set up on port 1433' })[0]);
    const seen = faces(document.body);
    expect(seen.length).toBeGreaterThan(10);
    expect(seen.filter((f) => !f.mono)).toEqual([]);
  });

  it('sets the code in the welcome choices in the monospace face', async () => {
    fakeNative();
    await renderPage();
    const seen = faces(document.body);
    expect(seen).toEqual([{ text: 'TR-XXXX-XXXX-XXXX', mono: true }]);
  });
});
