-- The search page with a few kinds of query: single words, several words, a phrase, a prefix,
-- words that match nothing, and later result pages.
dofile(os.getenv("LOAD_LUA_DIR") .. "/report.lua")
cycle_paths({
  "/?q=sqlite",
  "/?q=rust+async+tokio",
  "/?q=%22raised+bed%22",
  "/?q=compost+soil&p=2",
  "/?q=mesh+network+latency",
  "/?q=telescope",
  "/?q=sourdough+fermentation&p=3",
  "/?q=zzzyzx+nothingmatches",
  "/?q=the+example+guide",
  "/?q=embedding+vector+hnsw",
})
