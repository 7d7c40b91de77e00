"""`fbrec web`: recordings and live sessions watched in a browser.

catalogue  the recordings under ROOT, found without leaving it, and what the list shows
entrytotals  the list entry's totals over every file, taken on as a recording grows
patches    tiles painted since a browser's picture, as PNG patches in one message
decoding   the one thread that touches the module: recordings by time, or the live feed
server     the aiohttp application: pages, WebSockets, exports, the token and the limits
connections  the connections held: silent ones closed, a cap, accept errors in one line
static/    page.html (the frame of every page), each page's body, the scripts and the style
"""
