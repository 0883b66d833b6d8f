Betreff

Viele Grüß" "e € rest