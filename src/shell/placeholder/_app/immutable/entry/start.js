// Stands in for the program's page until it is built: shows who we are and that the channel works.
export async function start(target) {
  const main = document.createElement("main");
  const logo = document.createElement("img");
  logo.src = "/favicon.svg";
  logo.alt = "";
  logo.width = 56;
  logo.height = 56;
  const title = document.createElement("h1");
  title.textContent = "Tovrin Kavel Connect";
  const note = document.createElement("p");
  note.textContent = "This build carries a placeholder page: the program's page has not been built.";
  const channel = document.createElement("p");
  channel.className = "muted";
  channel.textContent = "Checking the link to the program…";
  main.append(logo, title, note, channel);
  target.append(main);
  try {
    const on = await window.__KAVEL__.invoke("plugin:autostart|is_enabled");
    channel.textContent = `Linked to the program. Start when I sign in: ${on ? "on" : "off"}.`;
  } catch (error) {
    channel.textContent = `The link to the program answered: ${error}`;
  }
}
