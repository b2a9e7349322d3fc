// Parts of the program that are still being built. While a flag is false, what depends on it shows
// the plain notice of components/NotAvailableYet.jsx instead of calling a back end that does not
// answer yet. When the part lands, set its flag to true (or delete the flag and the lines that read
// it).
// Page tests switch flags on before the page loads with window.__KOLVANET_FEATURES__.
export const features = {
  ...(globalThis.__KOLVANET_FEATURES__ ?? {}),
};
