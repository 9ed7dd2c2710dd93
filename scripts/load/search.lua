-- The search page with a few kinds of query: single words, several words, a phrase, later
-- result pages and words that match nothing.
dofile(os.getenv("LOAD_LUA_DIR") .. "/report.lua")
check_bodies(html_ends_well)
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
