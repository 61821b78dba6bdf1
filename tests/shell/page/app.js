window.__moduleRan = true;
