// The page's Svelte options (the defaults); its presence also keeps the tools from saying they
// found none.
export default {};
